// A misspelt word: linewdctl names the word it did not understand, after
// the words it did, then prints the command's usage, and exits 87 as for
// every word a command does not take; nothing else is done and nothing is
// printed on standard output.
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

}  // namespace
