// linewdctl send, run as an operator runs it, against mailslots that the test
// owns in its own machine root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/temp_root.h"

namespace {

const char kServiceSlot[] = "\\\\.\\mailslot\\private\\sync\\linewd";

std::string Quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Runs linewdctl with the words; returns its standard output and error.
std::string Ctl(const std::vector<std::string>& words, int* status) {
  std::string line = Quote(LINEWDCTL);
  for (const std::string& w : words) line += " " + Quote(w);
  return lwtest::RunCommand(line + " 2>&1", status);
}

// The next message, or "<none>" when the mailslot is empty.
std::string Next(HANDLE server) {
  char buffer[512];
  DWORD count = 0;
  if (!ReadFile(server, buffer, sizeof buffer, &count, nullptr)) return "<none>";
  return std::string(buffer, count);
}

class CtlSendTest : public lwtest::RootTest {};

TEST_F(CtlSendTest, SendsTheTextAsOneMessageWithoutNul) {
  HANDLE service = CreateMailslotA(kServiceSlot, 128, 0, nullptr);
  HANDLE other = CreateMailslotA("\\\\.\\mailslot\\test\\other", 0, 0, nullptr);
  ASSERT_NE(service, INVALID_HANDLE_VALUE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  struct Case {
    std::vector<std::string> words;
    HANDLE slot;
    std::string message;
  };
  const std::string longest(128, 'r');
  const std::string longForOther(300, 'o');
  const Case cases[] = {
      {{"send", "RESET"}, service, "RESET"},
      {{"send", "refresh now"}, service, "refresh now"},
      {{"send", ""}, service, ""},
      {{"send", longest}, service, longest},
      {{"send", "\\\\.\\MAILSLOT\\Private\\Sync\\LineWD", "named"}, service, "named"},
      {{"send", "\\\\.\\mailslot\\test\\other", "x'y\\z"}, other, "x'y\\z"},
      {{"send", "test\\other", "short name"}, other, "short name"},
      {{"send", "test\\other", longForOther}, other, longForOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back());
    int status = -1;
    std::string out = Ctl(c.words, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(Next(c.slot), c.message);
    EXPECT_EQ(Next(c.slot), "<none>") << "exactly one message";
  }
  CloseHandle(other);
  CloseHandle(service);
}

TEST_F(CtlSendTest, NobodyOwnsTheMailslot) {
  int status = -1;
  std::string out = Ctl({"send", "RESET"}, &status);
  EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(out,
            "linewdctl: no process owns the mailslot \\\\.\\mailslot\\private\\sync\\linewd"
            " (is the service running?)\n");
  out = Ctl({"send", "test\\gone", "x"}, &status);
  EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(out, "linewdctl: no process owns the mailslot \\\\.\\mailslot\\test\\gone\n");
}

TEST_F(CtlSendTest, RefusesWhatTheServiceWouldDrop) {
  HANDLE service = CreateMailslotA(kServiceSlot, 128, 0, nullptr);
  ASSERT_NE(service, INVALID_HANDLE_VALUE);
  int status = -1;
  std::string out = Ctl({"send", std::string(129, 'x')}, &status);
  EXPECT_EQ(status, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(out, "linewdctl: the message has 129 bytes; the service takes at most 128\n");
  EXPECT_EQ(Next(service), "<none>");
  CloseHandle(service);
}

TEST_F(CtlSendTest, WrongWordCountPrintsUsage) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"send"}, std::vector<std::string>{"send", "a", "b", "c"}}) {
    int status = -1;
    std::string out = Ctl(words, &status);
    EXPECT_EQ(status, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(out.rfind("Usage:\n  linewdctl send [MAILSLOT] TEXT", 0), 0u) << out;
  }
}

TEST_F(CtlSendTest, BadMailslotNameIsReported) {
  int status = -1;
  std::string out = Ctl({"send", "a\\..\\b", "x"}, &status);
  EXPECT_EQ(status, ERROR_INVALID_NAME);
  EXPECT_EQ(out,
            "linewdctl: cannot open the mailslot \\\\.\\mailslot\\a\\..\\b\n"
            "linewdctl: The filename, directory name, or volume label syntax is incorrect.\r\n");
}

}  // namespace
