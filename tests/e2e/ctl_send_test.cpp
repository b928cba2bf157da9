// linewdctl send, run as an operator runs it, against mailslots that the test
// owns in its own machine root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/linewdctl.h"
#include "support/run_program.h"
#include "support/temp_root.h"

namespace {

const char kServiceSlot[] = "\\\\.\\mailslot\\private\\sync\\linewd";

// Runs linewdctl with the words as its arguments, without a shell.
lwtest::ProgramResult Ctl(const std::vector<std::string>& words) {
  return lwtest::RunLinewdctl(words);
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
    lwtest::ProgramResult r = Ctl(c.words);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Next(c.slot), c.message);
    EXPECT_EQ(Next(c.slot), "<none>") << "exactly one message";
  }
  CloseHandle(other);
  CloseHandle(service);
}

TEST_F(CtlSendTest, NobodyOwnsTheMailslot) {
  lwtest::ProgramResult r = Ctl({"send", "RESET"});
  EXPECT_EQ(r.status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "linewdctl: no process owns the mailslot \\\\.\\mailslot\\private\\sync\\linewd"
            " (is the service running?)\n");
  r = Ctl({"send", "test\\gone", "x"});
  EXPECT_EQ(r.status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "linewdctl: no process owns the mailslot \\\\.\\mailslot\\test\\gone\n");
}

TEST_F(CtlSendTest, RefusesWhatTheServiceWouldDrop) {
  HANDLE service = CreateMailslotA(kServiceSlot, 128, 0, nullptr);
  ASSERT_NE(service, INVALID_HANDLE_VALUE);
  lwtest::ProgramResult r = Ctl({"send", std::string(129, 'x')});
  EXPECT_EQ(r.status, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "linewdctl: the message has 129 bytes; the service takes at most 128\n");
  EXPECT_EQ(Next(service), "<none>");
  CloseHandle(service);
}

TEST_F(CtlSendTest, WrongWordCountPrintsUsage) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"send"}, std::vector<std::string>{"send", "a", "b", "c"}}) {
    lwtest::ProgramResult r = Ctl(words);
    EXPECT_EQ(r.status, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Usage:\n  linewdctl send [MAILSLOT] TEXT", 0), 0u) << r.err;
  }
}

TEST_F(CtlSendTest, BadMailslotNameIsReported) {
  lwtest::ProgramResult r = Ctl({"send", "a\\..\\b", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "linewdctl: cannot open the mailslot \\\\.\\mailslot\\a\\..\\b\n"
            "linewdctl: send a\\..\\b x: The filename, directory name, or volume label syntax is "
            "incorrect. (123)\n");
}

}  // namespace
