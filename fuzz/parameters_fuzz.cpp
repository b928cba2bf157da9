// libFuzzer target: the parameter reader's rules on any query result. The
// first byte picks the status, the second the type, the rest is the data;
// every rule must give what a plain reading of it gives, touch no byte past
// the data's count or its destination, and keep its results in range.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "config/parameters.h"

namespace {

// The host list read plainly: NULs are separators like LF, an empty first
// entry empties the list, empty entries at the end go.
std::string ExpectedHostText(LONG status, DWORD type, const std::string& data) {
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_MULTI_SZ)) return "default";
  if (data.size() > HOST_TEXT_MAX_DATA) return "default";
  std::string text = data;
  for (char& c : text) {
    if (c == '\0') c = '\n';
  }
  if (text.empty() || text[0] == '\n') return "";
  while (text.back() == '\n') text.pop_back();
  return text;
}

std::vector<std::string> ExpectedSlots(const std::string& text) {
  std::vector<std::string> slots(HOST_TABLE_SIZE);
  size_t at = 0;
  for (int i = 0; i < HOST_TABLE_SIZE && at <= text.size(); ++i) {
    size_t end = text.find('\n', at);
    std::string entry = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    slots[i] = entry.size() <= HOST_NAME_SIZE - 1 ? entry : entry.substr(0, 48) + "...";
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return slots;
}

// The number as strtoll reads it (the same rule as atoi, without its
// undefined overflow), brought into 32 bits.
int32_t ExpectedNumber(const std::string& text) {
  long long v = strtoll(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int ExpectedSwitch(LONG status, DWORD type, const std::string& data, int defaultValue) {
  std::string text = defaultValue ? "TRUE" : "FALSE";
  if (status == ERROR_SUCCESS && type == REG_SZ && data.size() <= PARAMETER_TEXT_MAX_DATA) {
    text = data.substr(0, data.find('\0'));
    for (char& c : text) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  if (text == "TRUE") return 1;
  if (text == "FALSE") return 0;
  if (ExpectedNumber(text) != 0) return 1;
  if (text == "0" || text == "F" || text == "NO" || text == "N" || text == "OFF") return 0;
  if (text == "T" || text == "YES" || text == "Y" || text == "ON") return 1;
  return defaultValue;
}

int32_t ExpectedClamped(LONG status, DWORD type, const std::string& data, int32_t defaultValue,
                        int32_t low, int32_t high) {
  int32_t v = defaultValue;
  if (status == ERROR_SUCCESS && type == REG_SZ && data.size() <= PARAMETER_TEXT_MAX_DATA) {
    v = ExpectedNumber(data.substr(0, data.find('\0')));
  }
  return v < low ? low : v > high ? high : v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 2 || size > 2 + HOST_TEXT_MAX_DATA + 16) return 0;
  static const LONG kStatuses[] = {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_MORE_DATA};
  LONG status = kStatuses[input[0] % 3];
  DWORD type = input[1] % 12;
  DWORD count = static_cast<DWORD>(size - 2);
  // The data in a block of exactly its size, so AddressSanitizer sees any
  // read past the count.
  char* data = static_cast<char*>(malloc(count > 0 ? count : 1));
  memcpy(data, input + 2, count);
  std::string bytes(data, count);

  char* text = static_cast<char*>(malloc(HOST_TEXT_SIZE));
  HostTextFromQuery(status, type, data, count, text, "default");
  if (ExpectedHostText(status, type, bytes) != text) __builtin_trap();

  HostSlot* hosts = static_cast<HostSlot*>(malloc(sizeof(HostSlot) * HOST_TABLE_SIZE));
  FillHostTable(text, hosts);
  std::vector<std::string> slots = ExpectedSlots(text);
  for (int i = 0; i < HOST_TABLE_SIZE; ++i) {
    if (memchr(hosts[i].name, '\0', HOST_NAME_SIZE) == nullptr) __builtin_trap();
    if (slots[i] != hosts[i].name) __builtin_trap();
    if (hosts[i].downSince != 0 || hosts[i].firstSuccessPending != 1) __builtin_trap();
  }

  for (int d = 0; d <= 1; ++d) {
    if (SwitchFromQuery(status, type, data, count, d) != ExpectedSwitch(status, type, bytes, d)) {
      __builtin_trap();
    }
  }
  if (NumberFromQuery(status, type, data, count, REFRESH_DELAY_DEFAULT, REFRESH_DELAY_MIN,
                      REFRESH_DELAY_MAX) !=
      ExpectedClamped(status, type, bytes, REFRESH_DELAY_DEFAULT, REFRESH_DELAY_MIN,
                      REFRESH_DELAY_MAX)) {
    __builtin_trap();
  }
  if (NumberFromQuery(status, type, data, count, ICMP_TIMEOUT_DEFAULT, ICMP_TIMEOUT_MIN,
                      ICMP_TIMEOUT_MAX) !=
      ExpectedClamped(status, type, bytes, ICMP_TIMEOUT_DEFAULT, ICMP_TIMEOUT_MIN,
                      ICMP_TIMEOUT_MAX)) {
    __builtin_trap();
  }
  free(hosts);
  free(text);
  free(data);
  return 0;
}
