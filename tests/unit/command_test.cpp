// The command text of a mailslot message, from its bytes alone.
#include <gtest/gtest.h>

#include <string>

#include "signals/listener.h"

namespace {

struct Case {
  const char* what;
  std::string message;
  DWORD effects;
};

const DWORD R = COMMAND_RESTART;

std::string Bytes(const char* text, size_t length) { return std::string(text, length); }

TEST(CommandEffects, WordsAnywhereInAnyCaseAndTextEndsAtTheFirstNul) {
  std::string highBytes = "\xff\xe9reset\x80";
  std::string longReset = std::string(123, '.') + "RESET";       // 128 bytes, no NUL
  std::string longRefresh = std::string(121, 'x') + "refresh";   // 128 bytes, no NUL
  std::string beyondRead = std::string(COMMAND_READ_SIZE, 'x') + "RESET";
  const Case cases[] = {
      {"empty", "", 0},
      {"one NUL", Bytes("\0", 1), R},
      {"NUL first", Bytes("\0RESET", 6), R},
      {"neither word", "hello", R},
      {"RESET", "RESET", COMMAND_RESET | R},
      {"reset small", "reset", COMMAND_RESET | R},
      {"mixed case", "ReSeT", COMMAND_RESET | R},
      {"REFRESH", "REFRESH", COMMAND_REFRESH | R},
      {"refresh small", "refresh", COMMAND_REFRESH | R},
      {"both", "REFRESH and RESET", COMMAND_RESET | COMMAND_REFRESH | R},
      {"inside a longer word", "PRESETS", COMMAND_RESET | R},
      {"refreshed", "refreshed", COMMAND_REFRESH | R},
      {"with the NUL sent", Bytes("RESET\0", 6), COMMAND_RESET | R},
      {"word after a NUL", Bytes("RE\0SET", 6), R},
      {"second word after a NUL", Bytes("RESET\0REFRESH", 13), COMMAND_RESET | R},
      {"word cut by the count", "RESE", R},
      {"8-bit bytes stay", highBytes, COMMAND_RESET | R},
      {"8-bit byte is no letter", "R\xc9SET", R},
      {"128 bytes, word at the end", longReset, COMMAND_RESET | R},
      {"128 bytes, refresh at the end", longRefresh, COMMAND_REFRESH | R},
      {"past one read", beyondRead, R},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CommandEffects(c.message.data(), static_cast<DWORD>(c.message.size())), c.effects);
  }
}

TEST(CommandEffects, OnlyTheCountedBytesCount) {
  // The buffer holds more than the message; what lies past the count is an
  // earlier message's rest and never part of this one.
  const char buffer[] = "xRESET REFRESH";
  EXPECT_EQ(CommandEffects(buffer, 1), R);
  EXPECT_EQ(CommandEffects(buffer, 6), COMMAND_RESET | R);
  EXPECT_EQ(CommandEffects(buffer, 13), COMMAND_RESET | R);
  EXPECT_EQ(CommandEffects(buffer, 14), COMMAND_RESET | COMMAND_REFRESH | R);
}

TEST(CommandEffects, ServiceMailslotName) {
  EXPECT_STREQ(commandMailslotName, "\\\\.\\mailslot\\private\\sync\\linewd");
  EXPECT_EQ(COMMAND_MESSAGE_LIMIT, 128);
}

}  // namespace
