// libFuzzer target: the command text of a mailslot message. Any bytes of any
// length must give exactly the effects that a plain reading of the rules
// gives, without touching a byte past the count.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "signals/listener.h"

namespace {

// The rules read plainly: the text is the bytes up to the first NUL, at most
// one read's worth; letters a to z are upper-cased; the words count anywhere.
DWORD ExpectedEffects(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text;
  for (size_t i = 0; i < size && i < COMMAND_READ_SIZE && data[i] != 0; ++i) {
    char c = static_cast<char>(data[i]);
    text += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  DWORD effects = COMMAND_RESTART;
  if (text.find("RESET") != std::string::npos) effects |= COMMAND_RESET;
  if (text.find("REFRESH") != std::string::npos) effects |= COMMAND_REFRESH;
  return effects;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xffffffffu) return 0;
  // libFuzzer's buffer holds exactly `size` bytes, so AddressSanitizer sees
  // any read past the count.
  DWORD effects = CommandEffects(reinterpret_cast<const char*>(data), static_cast<DWORD>(size));
  if (effects != ExpectedEffects(data, size)) __builtin_trap();
  return 0;
}
