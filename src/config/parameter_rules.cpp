// The parameter reader's rules, apart from the registry: each is a function
// of what one query returned (status, type, bytes), so that the tests and
// the fuzzer run them on any triple without a registry.
#include <string.h>

#include "config/parameters.h"

// A host entry that does not fit its slot keeps this many characters and
// gets the marker: 48 characters and "..." fill the slot's 51.
#define CUT_NAME_KEPT (HOST_NAME_SIZE - 1 - 3)

// True for the bytes that atoi skips before a number, as in the C locale.
static int IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Letters a to z become A to Z; every other byte stays.
static char UpperLetter(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

// Copies a text of at most `size` - 1 characters into dest, cut to fit.
static void CopyText(char* dest, size_t size, const char* text) {
  size_t n = strlen(text);
  if (n >= size) n = size - 1;
  memcpy(dest, text, n);
  dest[n] = '\0';
}

int32_t DecimalTextValue(const char* text) {
  const char* p = text;
  int negative = 0;
  int64_t value = 0;
  while (IsBlank(*p)) ++p;
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    ++p;
  }
  // Beyond 2^31 the value only saturates; stopping the growth there keeps
  // the arithmetic within 64 bits for any number of digits.
  while (*p >= '0' && *p <= '9') {
    if (value <= (int64_t)INT32_MAX + 1) value = value * 10 + (*p - '0');
    ++p;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return (int32_t)value;
}

// The rows are tried from the top; the first that fits gives the result. A
// word fits only as the whole (upper-cased) text.
int SwitchWordValue(const char* text, int defaultValue) {
  static const struct {
    const char* word;
    int value;
  } kWordsAfterNumber[] = {
      {"0", 0}, {"T", 1}, {"YES", 1}, {"Y", 1}, {"ON", 1},
      {"F", 0}, {"NO", 0}, {"N", 0},  {"OFF", 0},
  };
  char upper[PARAMETER_TEXT_SIZE];
  size_t i;
  for (i = 0; i + 1 < sizeof upper && text[i] != '\0'; ++i) upper[i] = UpperLetter(text[i]);
  upper[i] = '\0';
  if (strcmp(upper, "TRUE") == 0) return 1;
  if (strcmp(upper, "FALSE") == 0) return 0;
  if (DecimalTextValue(upper) != 0) return 1;
  for (i = 0; i < sizeof kWordsAfterNumber / sizeof kWordsAfterNumber[0]; ++i) {
    if (strcmp(upper, kWordsAfterNumber[i].word) == 0) return kWordsAfterNumber[i].value;
  }
  return defaultValue;
}

// The text of a REG_SZ read successfully into `text` (PARAMETER_TEXT_SIZE
// bytes), terminated behind its bytes; false when the query gave none.
static int ParameterText(LONG status, DWORD type, const char* data, DWORD count, char* text) {
  if (status != ERROR_SUCCESS || type != REG_SZ || count > PARAMETER_TEXT_MAX_DATA) return 0;
  memcpy(text, data, count);
  text[count] = '\0';
  return 1;
}

int SwitchFromQuery(LONG status, DWORD type, const char* data, DWORD count, int defaultValue) {
  char text[PARAMETER_TEXT_SIZE];
  if (!ParameterText(status, type, data, count, text)) {
    CopyText(text, sizeof text, defaultValue != 0 ? "True" : "False");
  }
  return SwitchWordValue(text, defaultValue);
}

int32_t NumberFromQuery(LONG status, DWORD type, const char* data, DWORD count,
                        int32_t defaultValue, int32_t low, int32_t high) {
  char text[PARAMETER_TEXT_SIZE];
  int32_t number;
  if (ParameterText(status, type, data, count, text)) {
    number = DecimalTextValue(text);
  } else {
    number = defaultValue;  // the value of its decimal text
  }
  if (number < low) return low;
  if (number > high) return high;
  return number;
}

void HostTextFromQuery(LONG status, DWORD type, const char* data, DWORD count, char* destination,
                       const char* defaultText) {
  DWORD i;
  CopyText(destination, HOST_TEXT_SIZE, defaultText);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_MULTI_SZ)) return;
  if (count > HOST_TEXT_MAX_DATA) return;
  // The steps run on the destination itself, which holds the data and the
  // NUL put behind it.
  memcpy(destination, data, count);
  destination[count] = '\0';
  // Every NUL among the data becomes LF: the separators and terminators of
  // a REG_MULTI_SZ and the NUL that ends a REG_SZ alike.
  for (i = 0; i < count; ++i) {
    if (destination[i] == '\0') destination[i] = '\n';
  }
  // The empty entries at the end go: from the end back to index 1, every LF
  // or NUL up to the first other byte. Index 0 is left to the next step.
  for (i = count; i >= 1; --i) {
    if (destination[i] != '\n' && destination[i] != '\0') break;
    destination[i] = '\0';
  }
  // A list whose first entry is empty has no entries at all.
  if (destination[0] == '\n') destination[0] = '\0';
}

void FillHostTable(const char* hostText, HostSlot* hosts) {
  const char* remaining = hostText;
  int slot;
  for (slot = 0; slot < HOST_TABLE_SIZE; ++slot) {
    HostSlot* host = &hosts[slot];
    const char* end = strchr(remaining, '\n');
    size_t length = end != NULL ? (size_t)(end - remaining) : strlen(remaining);
    host->name[0] = '\0';
    host->downSince = 0;
    host->firstSuccessPending = 1;
    if (length < HOST_NAME_SIZE) {
      memcpy(host->name, remaining, length);
      host->name[length] = '\0';
    } else {
      memcpy(host->name, remaining, CUT_NAME_KEPT);
      memcpy(host->name + CUT_NAME_KEPT, "...", 4);
    }
    remaining = end != NULL ? end + 1 : remaining + length;
  }
}
