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

// Each failure says what became of the message and why, in one line, and
// ends with status 1.
TEST_F(CtlSendTest, FailuresSayWhyInOneLine) {
  HANDLE service = CreateMailslotA(kServiceSlot, 128, 0, nullptr);
  ASSERT_NE(service, INVALID_HANDLE_VALUE);
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"send", "test\\gone", "x"}, "linewdctl: send: no process owns the mailslot \\\\.\\mailslot\\test\\gone\n"},
      {{"send", std::string(129, 'x')},
       "linewdctl: send: the message has 129 bytes; the service takes at most 128\n"},
      {{"send", "a\\..\\b", "x"},
       "linewdctl: send: cannot open the mailslot \\\\.\\mailslot\\a\\..\\b: The filename, directory "
       "name, or volume label syntax is incorrect. (123)\n"},
      {{"send", std::string(300, 'n'), "x"},
       "linewdctl: send: the mailslot's name is longer than 260 characters\n"},
  };
  for (const Case& c : cases) {
    lwtest::ProgramResult r = Ctl(c.words);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(Next(service), "<none>");
  CloseHandle(service);
  lwtest::ProgramResult r = Ctl({"send", "RESET"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "linewdctl: send: no process owns the mailslot \\\\.\\mailslot\\private\\sync\\linewd"
            " (is the service running?)\n");
}

// While nobody reads (the service paused, or a REFRESH behind a long
// sweep), sends go on past the kernel's ten queued datagrams, and their
// messages wait in order.
TEST_F(CtlSendTest, SendsNeverWaitForTheReader) {
  HANDLE service = CreateMailslotA(kServiceSlot, 128, 0, nullptr);
  ASSERT_NE(service, INVALID_HANDLE_VALUE);
  for (int i = 0; i < 20; ++i) {
    lwtest::ProgramResult r = Ctl({"send", "REFRESH " + std::to_string(i)});
    ASSERT_EQ(r.status, 0) << i << ": " << r.err;
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Next(service), "REFRESH " + std::to_string(i));
  EXPECT_EQ(Next(service), "<none>");
  CloseHandle(service);
}

// A mailslot whose owner's queue is full refuses the message at once.
TEST_F(CtlSendTest, AFullMailslotRefusesAtOnce) {
  HANDLE service = CreateMailslotA(kServiceSlot, 0, 0, nullptr);
  HANDLE other = CreateMailslotA("\\\\.\\mailslot\\test\\full", 0, 0, nullptr);
  ASSERT_NE(service, INVALID_HANDLE_VALUE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  for (const char* name : {kServiceSlot, "\\\\.\\mailslot\\test\\full"}) {
    HANDLE client = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    const std::string filler(4000, 'f');
    DWORD written = 0;
    int sent = 0;
    while (WriteFile(client, filler.data(), static_cast<DWORD>(filler.size()), &written, nullptr)) {
      ASSERT_LT(++sent, 1000) << "the queue has no bound";
    }
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
    CloseHandle(client);
  }
  lwtest::ProgramResult r = Ctl({"send", "RESET"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "linewdctl: send: the mailslot \\\\.\\mailslot\\private\\sync\\linewd is full: its owner "
            "is not reading it (is the service paused?); the message was not sent\n");
  r = Ctl({"send", "test\\full", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "linewdctl: send: the mailslot \\\\.\\mailslot\\test\\full is full: its owner is not "
            "reading it; the message was not sent\n");
  CloseHandle(other);
  CloseHandle(service);
}

TEST_F(CtlSendTest, WrongWordCountPrintsUsage) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"send"}, std::vector<std::string>{"send", "a", "b", "c"}}) {
    lwtest::ProgramResult r = Ctl(words);
    EXPECT_EQ(r.status, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("linewdctl: send: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nUsage:\n  linewdctl send [MAILSLOT] TEXT"), std::string::npos) << r.err;
  }
}

}  // namespace
