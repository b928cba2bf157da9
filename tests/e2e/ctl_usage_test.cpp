// A misspelt word: linewdctl names the word it did not understand, after
// the words it did, then prints the command's usage, and exits 87 as for
// every word a command does not take; nothing else is done and nothing is
// printed on standard output.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/linewdctl.h"
#include "support/temp_root.h"

namespace {

class CtlUsageTest : public lwtest::RootTest {};

TEST_F(CtlUsageTest, AMisspeltWordIsNamedBeforeTheUsage) {
  const struct {
    std::vector<std::string> words;
    std::string problem;
    std::string usage;  // the usage's first words
  } cases[] = {
      {{"sc", "qeury", "Linewarden"}, "sc: unknown word 'qeury'", "linewdctl sc query|"},
      {{"sc", "query", "Linewarden", "now"}, "sc query Linewarden: unknown word 'now'", "linewdctl sc "},
      {{"reg", "qurey", "HKLM\\Software"}, "reg: unknown word 'qurey'", "linewdctl reg query KEY"},
      {{"metrics", "--textfil", "/tmp"}, "metrics: unknown word '--textfil'", "linewdctl metrics "},
      {{"events", "--sinse", "-2h"}, "events: unknown word '--sinse'", "linewdctl events "},
      {{"status", "--jsn"}, "status: unknown word '--jsn'", "linewdctl status "},
      {{"report", "--htm", "page.html"}, "report: unknown word '--htm'", "linewdctl report "},
      {{"probe", "--timout", "50", "127.0.0.1"}, "probe: unknown word '--timout'", "linewdctl probe "},
      {{"hosts", "ad", "router1"}, "hosts: unknown word 'ad'", "linewdctl hosts list"},
      {{"config", "st", "Alarm", "on"}, "config: unknown word 'st'", "linewdctl config "},
      {{"config", "set", "RefreshDelai", "60"}, "config set: unknown setting 'RefreshDelai'",
       "linewdctl config "},
      {{"scm", "--boot"}, "scm: unknown word '--boot'", "linewdctl scm"},
      {{"stauts"}, "unknown command 'stauts'", "COMMAND ..."},
      {{"help", "stauts"}, "help: unknown word 'stauts'", "COMMAND ..."},
      {{"--help", "--json"}, "help: unknown word '--json'", "COMMAND ..."},
      {{"help", "sc", "query"}, "help sc: unknown word 'query'", "linewdctl sc query|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
    lwtest::ProgramResult r = lwtest::RunLinewdctl(c.words);
    EXPECT_EQ(87, r.status);
    EXPECT_EQ("", r.out);
    const std::string head = "linewdctl: " + c.problem + "\n";
    EXPECT_EQ(0u, r.err.rfind(head, 0)) << r.err;
    EXPECT_EQ(head.size(), r.err.find("Usage:")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.usage, head.size())) << r.err;
  }
}

// help WORD prints the command's own lines of the usage that help alone
// prints whole, and nothing of any other command's.
TEST_F(CtlUsageTest, HelpWithACommandPrintsThatCommandsPart) {
  lwtest::ProgramResult whole = lwtest::RunLinewdctl({"help"});
  ASSERT_EQ(0, whole.status);
  EXPECT_EQ("", whole.err);
  ASSERT_EQ(0u, whole.out.find("Usage: linewdctl COMMAND ...\n  linewdctl --version "))
      << whole.out;
  EXPECT_EQ(whole.out, lwtest::RunLinewdctl({"--help"}).out);
  // Each command's part of the whole: its lines, from the first that
  // names it to the first that names another.
  std::map<std::string, std::string> parts;
  std::istringstream lines(whole.out);
  const std::string lead = "  linewdctl ";
  for (std::string line, word; std::getline(lines, line);) {
    if (line.compare(0, lead.size(), lead) == 0) {
      word = line.substr(lead.size(), line.find(' ', lead.size()) - lead.size());
    }
    if (!word.empty()) parts[word] += line + "\n";
  }
  EXPECT_EQ(12u, parts.size());  // --version and the commands
  for (const char* word : {"status", "hosts", "config", "events", "reg", "sc", "scm", "send",
                           "probe", "report", "metrics"}) {
    SCOPED_TRACE(word);
    const std::string own = parts[word];
    ASSERT_EQ(0u, own.find(lead + word)) << own;
    for (const char* help : {"help", "--help"}) {
      lwtest::ProgramResult r = lwtest::RunLinewdctl({help, word});
      EXPECT_EQ(0, r.status);
      EXPECT_EQ("", r.err);
      EXPECT_EQ("Usage:\n" + own, r.out);
    }
  }
}

}  // namespace
