// The parameter reader: its rules on (status, type, bytes) triples without a
// registry, and LoadParameters end to end on the real registry family in a
// fresh machine root.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/parameters.h"
#include "config/shared_state.h"
#include "platform/win32.h"
#include "support/temp_root.h"
#include "support/watched_thread.h"

namespace {

std::string Bytes(const char* text, size_t n) { return std::string(text, n); }

// An entry of `n` characters, different for every `i`.
std::string Name(int i, size_t n = 12) {
  std::string name = "host" + std::to_string(i) + ".example";
  name.resize(n, 'x');
  return name;
}

std::string Joined(int count, char separator, size_t length = 12) {
  std::string text;
  for (int i = 0; i < count; ++i) text += Name(i, length) + separator;
  return text;
}

std::vector<std::string> Names(int count, size_t length = 12) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(Name(i, length));
  return names;
}

// The names of all 255 slots; `expected` gives the first ones, the rest are
// empty.
std::vector<std::string> SlotNames(const HostSlot* hosts) {
  std::vector<std::string> names;
  for (int i = 0; i < HOST_TABLE_SIZE; ++i) names.push_back(hosts[i].name);
  return names;
}

std::vector<std::string> Padded(std::vector<std::string> first) {
  first.resize(HOST_TABLE_SIZE);
  return first;
}

// ---------------------------------------------------------------------------
// The host list: what a query returned, through the text rule and the table.
// ---------------------------------------------------------------------------

struct HostCase {
  const char* what;
  LONG status;
  DWORD type;
  std::string data;
  std::vector<std::string> slots;  // the first slots' names; the others empty
};

std::ostream& operator<<(std::ostream& out, const HostCase& c) { return out << c.what; }

class HostListTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostListTest, FillsTheSlots) {
  const HostCase& c = GetParam();
  static char text[HOST_TEXT_SIZE + 16];
  memset(text, 0x7e, sizeof text);
  HostTextFromQuery(c.status, c.type, c.data.data(), static_cast<DWORD>(c.data.size()), text, "");
  // Nothing past the text's buffer is touched.
  EXPECT_EQ(std::string(16, '\x7e'), std::string(text + HOST_TEXT_SIZE, 16));
  size_t length = strlen(text);
  ASSERT_LT(length, static_cast<size_t>(HOST_TEXT_SIZE));
  if (length > 0) {
    EXPECT_NE('\n', text[0]);
    EXPECT_NE('\n', text[length - 1]);
  }

  static HostSlot hosts[HOST_TABLE_SIZE + 1];
  for (HostSlot& h : hosts) {
    memset(h.name, 'z', sizeof h.name);
    h.downSince = 99;
    h.firstSuccessPending = 0;
  }
  FillHostTable(text, hosts);
  EXPECT_EQ(Padded(c.slots), SlotNames(hosts));
  for (int i = 0; i < HOST_TABLE_SIZE; ++i) {
    EXPECT_EQ(0, hosts[i].downSince) << i;
    EXPECT_EQ(1, hosts[i].firstSuccessPending) << i;
  }
  // The slot past the table is not the table's.
  EXPECT_EQ(99, hosts[HOST_TABLE_SIZE].downSince);
  EXPECT_EQ('z', hosts[HOST_TABLE_SIZE].name[0]);
}

const std::string k51(51, 'a');
const std::string k52 = std::string(48, 'b') + "cdef";
const std::string k200 = std::string(48, 'c') + std::string(152, 'd');

INSTANTIATE_TEST_SUITE_P(
    Cases, HostListTest,
    ::testing::Values(
        HostCase{"multi_two_names", 0, REG_MULTI_SZ, Bytes("alpha\0beta\0\0", 12), {"alpha", "beta"}},
        HostCase{"sz_lines_and_one_more_lf", 0, REG_SZ, "alpha\nbeta\n\n", {"alpha", "beta"}},
        HostCase{"sz_with_its_nul", 0, REG_SZ, Bytes("alpha\nbeta\0", 11), {"alpha", "beta"}},
        HostCase{"sz_without_nul", 0, REG_SZ, "alpha", {"alpha"}},
        HostCase{"nul_inside_sz_separates", 0, REG_SZ, Bytes("alpha\0beta", 10), {"alpha", "beta"}},
        HostCase{"sz_first_entry_empty", 0, REG_SZ, "\nalpha\nbeta", {}},
        HostCase{"multi_first_entry_empty", 0, REG_MULTI_SZ, Bytes("\0alpha\0\0", 8), {}},
        HostCase{"multi_empty_entry_between", 0, REG_MULTI_SZ, Bytes("alpha\0\0beta\0\0", 13),
                 {"alpha", "", "beta"}},
        HostCase{"sz_empty_entry_between", 0, REG_SZ, "alpha\n\nbeta", {"alpha", "", "beta"}},
        HostCase{"installer_empty_list", 0, REG_MULTI_SZ, Bytes("\0\0", 2), {}},
        HostCase{"no_bytes", 0, REG_MULTI_SZ, "", {}},
        HostCase{"only_separators", 0, REG_SZ, Bytes("\n\0\n\0", 4), {}},
        HostCase{"carriage_returns_stay", 0, REG_SZ, "alpha\r\nbeta\r\n", {"alpha\r", "beta\r"}},
        HostCase{"blanks_and_tabs_stay", 0, REG_MULTI_SZ, Bytes(" alpha\t\0\0", 9), {" alpha\t"}},
        HostCase{"expand_sz_not_read", 0, REG_EXPAND_SZ, Bytes("alpha\0", 6), {}},
        HostCase{"binary_not_read", 0, REG_BINARY, Bytes("alpha\0", 6), {}},
        HostCase{"dword_not_read", 0, REG_DWORD, Bytes("\1\0\0\0", 4), {}},
        HostCase{"missing", ERROR_FILE_NOT_FOUND, REG_NONE, "", {}},
        HostCase{"too_long", ERROR_MORE_DATA, REG_MULTI_SZ, "", {}},
        HostCase{"count_beyond_the_largest_read", 0, REG_SZ, std::string(HOST_TEXT_MAX_DATA + 1, 'h'), {}},
        HostCase{"exactly_the_largest_read", 0, REG_SZ,
                 Joined(159, '\n', 50) + std::string(HOST_TEXT_MAX_DATA - 159 * 51, 'y'),
                 [] {
                   std::vector<std::string> v = Names(159, 50);
                   v.push_back(std::string(HOST_TEXT_MAX_DATA - 159 * 51, 'y'));
                   return v;
                 }()},
        HostCase{"exactly_255", 0, REG_MULTI_SZ, Joined(255, '\0') + '\0', Names(255)},
        HostCase{"300_entries_keep_the_first_255", 0, REG_MULTI_SZ, Joined(300, '\0') + '\0', Names(255)},
        HostCase{"51_characters_fit", 0, REG_MULTI_SZ, k51 + Bytes("\0next\0\0", 7), {k51, "next"}},
        HostCase{"52_characters_are_marked_cut", 0, REG_MULTI_SZ, k52 + Bytes("\0next\0\0", 7),
                 {std::string(48, 'b') + "...", "next"}},
        HostCase{"200_characters_are_marked_cut", 0, REG_SZ, "first\n" + k200 + "\nlast",
                 {"first", std::string(48, 'c') + "...", "last"}}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return std::string(info.param.what); });

// A text value that cannot be read keeps the default text as it stands.
TEST(HostTextTest, KeepsTheDefaultTextWhenNothingIsRead) {
  char text[HOST_TEXT_SIZE];
  HostTextFromQuery(ERROR_FILE_NOT_FOUND, REG_NONE, "", 0, text, "alpha\nbeta");
  EXPECT_STREQ("alpha\nbeta", text);
  HostTextFromQuery(ERROR_SUCCESS, REG_DWORD, "\1\0\0\0", 4, text, "gamma");
  EXPECT_STREQ("gamma", text);
  HostTextFromQuery(ERROR_SUCCESS, REG_SZ, "delta\n", 6, text, "gamma");
  EXPECT_STREQ("delta", text);
}

// ---------------------------------------------------------------------------
// The switches.
// ---------------------------------------------------------------------------

struct SwitchCase {
  LONG status;
  DWORD type;
  std::string data;
  int defaultValue;
  int expected;
};

std::ostream& operator<<(std::ostream& out, const SwitchCase& c) {
  return out << "{status " << c.status << ", type " << c.type << ", \"" << c.data << "\", default "
             << c.defaultValue << "}";
}

class SwitchTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchTest, GivesTheRowsResult) {
  const SwitchCase& c = GetParam();
  EXPECT_EQ(c.expected, SwitchFromQuery(c.status, c.type, c.data.data(),
                                        static_cast<DWORD>(c.data.size()), c.defaultValue));
}

std::vector<SwitchCase> SwitchCases() {
  std::vector<SwitchCase> cases;
  // Words that give 1, against the default 0, in every case mix.
  for (const char* w : {"TRUE", "true", "True", "YES", "yes", "yEs", "Y", "y", "ON", "on", "oN",
                        "T", "t", "1", "2", "-1", " 1", "1abc", "+5", "4294967296",
                        "99999999999999999999", "-2147483649"}) {
    cases.push_back({ERROR_SUCCESS, REG_SZ, w, 0, 1});
  }
  // Words that give 0, against the default 1.
  for (const char* w : {"FALSE", "false", "FaLsE", "NO", "no", "No", "N", "n", "OFF", "off",
                        "Off", "F", "f", "0"}) {
    cases.push_back({ERROR_SUCCESS, REG_SZ, w, 1, 0});
  }
  // Texts that fit no row give the default, whichever it is.
  for (int d : {0, 1}) {
    for (const char* w : {"00", "", " TRUE", "TRUE ", "maybe", "+0", "-0", "0x1", "YESS", "O",
                          "\t", "enabled"}) {
      cases.push_back({ERROR_SUCCESS, REG_SZ, w, d, d});
    }
    cases.push_back({ERROR_SUCCESS, REG_DWORD, Bytes("\1\0\0\0", 4), d, d});
    cases.push_back({ERROR_SUCCESS, REG_EXPAND_SZ, "YES", d, d});
    cases.push_back({ERROR_SUCCESS, REG_MULTI_SZ, Bytes("YES\0\0", 5), d, d});
    cases.push_back({ERROR_FILE_NOT_FOUND, REG_NONE, "", d, d});
    cases.push_back({ERROR_MORE_DATA, REG_SZ, "", d, d});
    cases.push_back({ERROR_SUCCESS, REG_SZ, std::string(PARAMETER_TEXT_MAX_DATA + 1, '1'), d, d});
  }
  // The text ends at its first NUL; the largest data read is still read.
  cases.push_back({ERROR_SUCCESS, REG_SZ, Bytes("no\0yes", 6), 1, 0});
  cases.push_back({ERROR_SUCCESS, REG_SZ, Bytes("yes\0", 4), 0, 1});
  cases.push_back({ERROR_SUCCESS, REG_SZ, std::string(PARAMETER_TEXT_MAX_DATA, '1'), 0, 1});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, SwitchTest, ::testing::ValuesIn(SwitchCases()));

// ---------------------------------------------------------------------------
// The numbers.
// ---------------------------------------------------------------------------

struct NumberCase {
  const char* value;  // "RefreshDelay" or "ICMPTimeOut"
  LONG status;
  DWORD type;
  std::string data;
  int32_t expected;
};

std::ostream& operator<<(std::ostream& out, const NumberCase& c) {
  return out << "{" << c.value << ", status " << c.status << ", type " << c.type << ", \"" << c.data
             << "\"}";
}

class NumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberTest, ReadsAndClamps) {
  const NumberCase& c = GetParam();
  bool delay = strcmp(c.value, "RefreshDelay") == 0;
  int32_t got = delay ? NumberFromQuery(c.status, c.type, c.data.data(), static_cast<DWORD>(c.data.size()),
                                        REFRESH_DELAY_DEFAULT, REFRESH_DELAY_MIN, REFRESH_DELAY_MAX)
                      : NumberFromQuery(c.status, c.type, c.data.data(), static_cast<DWORD>(c.data.size()),
                                        ICMP_TIMEOUT_DEFAULT, ICMP_TIMEOUT_MIN, ICMP_TIMEOUT_MAX);
  EXPECT_EQ(c.expected, got);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NumberTest,
    ::testing::Values(
        NumberCase{"RefreshDelay", 0, REG_SZ, "0", 1},
        NumberCase{"RefreshDelay", 0, REG_SZ, "-5", 1},
        NumberCase{"RefreshDelay", 0, REG_SZ, "abc", 1},
        NumberCase{"RefreshDelay", 0, REG_SZ, "", 1},
        NumberCase{"RefreshDelay", 0, REG_SZ, "1", 1},
        NumberCase{"RefreshDelay", 0, REG_SZ, "2", 2},
        NumberCase{"RefreshDelay", 0, REG_SZ, "3599", 3599},
        NumberCase{"RefreshDelay", 0, REG_SZ, "3600", 3600},
        NumberCase{"RefreshDelay", 0, REG_SZ, "3601", 3600},
        NumberCase{"RefreshDelay", 0, REG_SZ, " \t\n\v\f\r42", 42},
        NumberCase{"RefreshDelay", 0, REG_SZ, "+17", 17},
        NumberCase{"RefreshDelay", 0, REG_SZ, "42abc7", 42},
        NumberCase{"RefreshDelay", 0, REG_SZ, "- 5", 1},
        NumberCase{"RefreshDelay", 0, REG_SZ, "+ 30", 1},
        NumberCase{"ICMPTimeOut", 0, REG_SZ, "+ 900", 50},
        NumberCase{"RefreshDelay", 0, REG_SZ, Bytes("30\0" "999", 6), 30},
        NumberCase{"RefreshDelay", 0, REG_SZ, "2147483648", 3600},
        NumberCase{"RefreshDelay", 0, REG_SZ, "4294967297", 3600},
        NumberCase{"RefreshDelay", 0, REG_SZ, "99999999999999999999999999", 3600},
        NumberCase{"RefreshDelay", 0, REG_SZ, "-4294967295", 1},
        NumberCase{"RefreshDelay", 0, REG_SZ, "000000000000000000000000000060", 60},
        NumberCase{"RefreshDelay", ERROR_FILE_NOT_FOUND, REG_NONE, "", 120},
        NumberCase{"RefreshDelay", ERROR_MORE_DATA, REG_SZ, "", 120},
        NumberCase{"RefreshDelay", 0, REG_DWORD, Bytes("\x1e\0\0\0", 4), 120},
        NumberCase{"RefreshDelay", 0, REG_EXPAND_SZ, "30", 120},
        NumberCase{"ICMPTimeOut", 0, REG_SZ, "49", 50},
        NumberCase{"ICMPTimeOut", 0, REG_SZ, "50", 50},
        NumberCase{"ICMPTimeOut", 0, REG_SZ, "51", 51},
        NumberCase{"ICMPTimeOut", 0, REG_SZ, "30000", 30000},
        NumberCase{"ICMPTimeOut", 0, REG_SZ, "30001", 30000},
        NumberCase{"ICMPTimeOut", 0, REG_SZ, "", 50},
        NumberCase{"ICMPTimeOut", 0, REG_SZ, Bytes("1200\0", 5), 1200},
        NumberCase{"ICMPTimeOut", ERROR_FILE_NOT_FOUND, REG_NONE, "", 1200},
        NumberCase{"ICMPTimeOut", 0, REG_DWORD, Bytes("\x64\0\0\0", 4), 1200}));

TEST(DecimalTextTest, SaturatesBeyondThirtyTwoBits) {
  EXPECT_EQ(INT32_MAX, DecimalTextValue("2147483647"));
  EXPECT_EQ(INT32_MAX, DecimalTextValue("2147483648"));
  EXPECT_EQ(INT32_MAX, DecimalTextValue("18446744073709551617"));
  EXPECT_EQ(INT32_MIN, DecimalTextValue("-2147483648"));
  EXPECT_EQ(INT32_MIN, DecimalTextValue("-2147483649"));
  EXPECT_EQ(-12, DecimalTextValue("  -12x"));
  EXPECT_EQ(0, DecimalTextValue("x12"));
}

// The sign must touch the digits: atoi skips white space only before it.
TEST(DecimalTextTest, NothingMayStandBetweenTheSignAndTheDigits) {
  for (const char* text : {"+ 5", "- 5", "+\t5", "-\n5", "+\r5", "++5", "+-5", "-+5", " + 5"}) {
    EXPECT_EQ(0, DecimalTextValue(text)) << "\"" << text << "\"";
  }
  EXPECT_EQ(5, DecimalTextValue(" \t+5"));
  EXPECT_EQ(-5, DecimalTextValue("\n-5 "));
}

// ---------------------------------------------------------------------------
// LoadParameters on the real registry, with a real configMutex.
// ---------------------------------------------------------------------------

class LoadParametersTest : public lwtest::RootTest {
 protected:
  void SetUp() override {
    sharedState.configMutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(nullptr, sharedState.configMutex);
    // A table and settings from an earlier load, with a host down.
    for (int i = 0; i < HOST_TABLE_SIZE; ++i) {
      snprintf(sharedState.hosts[i].name, HOST_NAME_SIZE, "stale%d", i);
      sharedState.hosts[i].downSince = 1000 + i;
      sharedState.hosts[i].firstSuccessPending = 0;
    }
    WriteWord(sharedState.refreshDelaySeconds, 7);
    sharedState.icmpTimeoutMs = 7;
    WriteWord(sharedState.alarmEnabled, 0);
    sharedState.manualReset = 1;
    sharedState.logSuccessMsgs = 0;
    WriteWord(sharedState.alarmActive, 1);
    WriteWord(sharedState.sweepRestartRequested, 1);
  }
  void TearDown() override {
    CloseHandle(sharedState.configMutex);
    sharedState.configMutex = nullptr;
  }

  void Write(const char* name, DWORD type, const std::string& data) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, parameterKey, &key));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, type,
                                            reinterpret_cast<const BYTE*>(data.data()),
                                            static_cast<DWORD>(data.size())));
    RegCloseKey(key);
  }

  void ExpectEveryHostReset() {
    for (int i = 0; i < HOST_TABLE_SIZE; ++i) {
      EXPECT_EQ(0, sharedState.hosts[i].downSince) << i;
      EXPECT_EQ(1, sharedState.hosts[i].firstSuccessPending) << i;
    }
  }

  // No hosts, every slot reset, and the five settings at their defaults.
  void ExpectDefaults() {
  EXPECT_EQ(Padded({}), SlotNames(sharedState.hosts));
  ExpectEveryHostReset();
  EXPECT_EQ(1, ReadWord(sharedState.alarmEnabled));
  EXPECT_EQ(0, sharedState.manualReset);
  EXPECT_EQ(1, sharedState.logSuccessMsgs);
  EXPECT_EQ(120, ReadWord(sharedState.refreshDelaySeconds));
  EXPECT_EQ(1200, sharedState.icmpTimeoutMs);
  }

  // The mutex is free again: another thread takes it at once.
  void ExpectMutexReleased() {
    DWORD taken = WAIT_FAILED;
    std::thread other([&] {
      taken = WaitForSingleObject(sharedState.configMutex, 0);
      if (taken == WAIT_OBJECT_0) ReleaseMutex(sharedState.configMutex);
    });
    other.join();
    EXPECT_EQ(WAIT_OBJECT_0, taken);
  }
};

TEST_F(LoadParametersTest, WithoutTheKeyEverythingTakesItsDefault) {
  LoadParameters();
  ExpectDefaults();
  EXPECT_EQ(1, ReadWord(sharedState.alarmActive));
  EXPECT_EQ(1, ReadWord(sharedState.sweepRestartRequested));
  ExpectMutexReleased();
}

// The installer's defaults: REG_SZ values stored without their NUL, the
// empty host list as two NUL bytes.
TEST_F(LoadParametersTest, ReadsTheInstallersDefaults) {
  Write("RefreshDelay", REG_SZ, "120");
  Write("ICMPTimeOut", REG_SZ, "1200");
  Write("Alarm", REG_SZ, "True");
  Write("ManualReset", REG_SZ, "False");
  Write("LogSuccessMsgs", REG_SZ, "True");
  Write("Hosts", REG_MULTI_SZ, Bytes("\0\0", 2));
  LoadParameters();
  ExpectDefaults();
}

TEST_F(LoadParametersTest, ReadsEveryValueIntoItsField) {
  std::string longName(60, 'l');
  Write("Hosts", REG_MULTI_SZ,
        Bytes("10.0.0.1\0\0gateway.example\0", 26) + longName + Bytes("\0last\0\0", 7));
  Write("Alarm", REG_SZ, "off");
  Write("ManualReset", REG_SZ, "Yes");
  Write("LogSuccessMsgs", REG_SZ, "0");
  Write("RefreshDelay", REG_SZ, "  30 seconds");
  Write("ICMPTimeOut", REG_DWORD, Bytes("\x64\0\0\0", 4));
  LoadParameters();
  EXPECT_EQ(Padded({"10.0.0.1", "", "gateway.example", std::string(48, 'l') + "...", "last"}),
            SlotNames(sharedState.hosts));
  ExpectEveryHostReset();
  EXPECT_EQ(0, ReadWord(sharedState.alarmEnabled));
  EXPECT_EQ(1, sharedState.manualReset);
  EXPECT_EQ(0, sharedState.logSuccessMsgs);
  EXPECT_EQ(30, ReadWord(sharedState.refreshDelaySeconds));
  EXPECT_EQ(1200, sharedState.icmpTimeoutMs);  // a REG_DWORD is not read
  EXPECT_EQ(1, ReadWord(sharedState.alarmActive));
  ExpectMutexReleased();
}

// A full list from the registry, and a reload that shrinks it: every slot is
// rewritten at every load.
TEST_F(LoadParametersTest, ReloadRewritesEverySlot) {
  Write("Hosts", REG_MULTI_SZ, Joined(300, '\0', 20) + '\0');
  LoadParameters();
  EXPECT_EQ(Names(255, 20), SlotNames(sharedState.hosts));
  sharedState.hosts[3].downSince = 5000;  // a host down when the reload comes
  sharedState.hosts[4].firstSuccessPending = 0;
  Write("Hosts", REG_SZ, "one\ntwo\n");
  LoadParameters();
  EXPECT_EQ(Padded({"one", "two"}), SlotNames(sharedState.hosts));
  ExpectEveryHostReset();
}

// Values longer than their largest data read count as missing.
TEST_F(LoadParametersTest, TooLongValuesTakeTheirDefaults) {
  Write("Hosts", REG_SZ, std::string(HOST_TEXT_MAX_DATA + 1, 'h'));
  Write("Alarm", REG_SZ, "0" + std::string(PARAMETER_TEXT_MAX_DATA, ' '));
  Write("RefreshDelay", REG_SZ, "5" + std::string(PARAMETER_TEXT_MAX_DATA, ' '));
  LoadParameters();
  EXPECT_EQ(Padded({}), SlotNames(sharedState.hosts));
  EXPECT_EQ(1, ReadWord(sharedState.alarmEnabled));
  EXPECT_EQ(120, ReadWord(sharedState.refreshDelaySeconds));
  // One byte less is read.
  Write("Alarm", REG_SZ, "0" + std::string(PARAMETER_TEXT_MAX_DATA - 1, '\0'));
  LoadParameters();
  EXPECT_EQ(0, ReadWord(sharedState.alarmEnabled));
}

// Each value is read up to its largest data read, 8131 bytes for the host
// list and 2047 for the others, and counts as missing one byte beyond it.
TEST_F(LoadParametersTest, EachValueIsReadUpToItsLargestDataRead) {
  struct Case {
    const char* name;
    std::string text;  // padded with NULs to the size tried
    size_t largest;
    std::function<int64_t()> field;
    int64_t read;      // the field when the value is read
    int64_t fallback;  // its default
  };
  const Case cases[] = {
      {"Hosts", "alpha", HOST_TEXT_MAX_DATA,
       [] { return static_cast<int64_t>(strcmp(sharedState.hosts[0].name, "alpha") == 0); }, 1, 0},
      {"Alarm", "no", PARAMETER_TEXT_MAX_DATA, [] { return int64_t{ReadWord(sharedState.alarmEnabled)}; }, 0, 1},
      {"ManualReset", "yes", PARAMETER_TEXT_MAX_DATA, [] { return int64_t{sharedState.manualReset}; }, 1, 0},
      {"LogSuccessMsgs", "off", PARAMETER_TEXT_MAX_DATA, [] { return int64_t{sharedState.logSuccessMsgs}; }, 0, 1},
      {"RefreshDelay", "30", PARAMETER_TEXT_MAX_DATA,
       [] { return int64_t{ReadWord(sharedState.refreshDelaySeconds)}; }, 30, 120},
      {"ICMPTimeOut", "400", PARAMETER_TEXT_MAX_DATA, [] { return int64_t{sharedState.icmpTimeoutMs}; }, 400, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = c.text;
    data.resize(c.largest, '\0');
    Write(c.name, REG_SZ, data);
    LoadParameters();
    EXPECT_EQ(c.read, c.field());
    data.push_back('\0');
    Write(c.name, REG_SZ, data);
    LoadParameters();
    EXPECT_EQ(c.fallback, c.field());
    Write(c.name, REG_SZ, c.text);
  }
}

// The key is opened and closed again for every value, whatever the query
// gave: after a load no key handle is left open, so the next handle that
// the table gives out is the one it gave out before the load.
TEST_F(LoadParametersTest, LeavesNoKeyOpen) {
  auto nextKeyHandle = [] {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System", 0, KEY_READ, &key));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    return key;
  };
  Write("Hosts", REG_MULTI_SZ, Bytes("alpha\0\0", 7));
  Write("Alarm", REG_DWORD, Bytes("\1\0\0\0", 4));  // a query that gives the wrong type
  Write("RefreshDelay", REG_SZ, std::string(PARAMETER_TEXT_MAX_DATA + 1, '5'));  // one that fails
  const HKEY before = nextKeyHandle();
  LoadParameters();
  EXPECT_EQ(before, nextKeyHandle());
  EXPECT_STREQ("alpha", sharedState.hosts[0].name);
}

// A load waits for configMutex, without limit, while another thread (a
// sweep) holds it, and changes nothing before it has it.
TEST_F(LoadParametersTest, WaitsForTheMutexAndChangesNothingBeforeIt) {
  Write("Hosts", REG_SZ, "fresh");
  Write("RefreshDelay", REG_SZ, "30");
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sharedState.configMutex, INFINITE));
  std::atomic<bool> loaded{false};
  lwtest::WatchedThread reload;
  reload.Start([&] {
    LoadParameters();
    loaded = true;
  });
  ASSERT_TRUE(lwtest::WaitFor([&] { return loaded || reload.InFutexWait(); }));
  EXPECT_FALSE(loaded) << "the load did not wait for the mutex";
  EXPECT_STREQ("stale0", sharedState.hosts[0].name);
  EXPECT_EQ(7, ReadWord(sharedState.refreshDelaySeconds));
  ASSERT_TRUE(ReleaseMutex(sharedState.configMutex));
  reload.Join();
  EXPECT_TRUE(loaded);
  EXPECT_STREQ("fresh", sharedState.hosts[0].name);
  EXPECT_EQ(30, ReadWord(sharedState.refreshDelaySeconds));
  ExpectMutexReleased();
}

// The host list's text on the real registry, with no empty entry at its
// end however the value ends: an LF, its NUL, the NULs of a REG_MULTI_SZ.
// One-character entries too, where the last entry's end is at index 1.
TEST_F(LoadParametersTest, ReadTextParameterEndsTheTextAtItsLastEntry) {
  struct Case {
    DWORD type;
    std::string data;
    const char* text;
  };
  const Case cases[] = {
      {REG_SZ, "x\n", "x"},
      {REG_SZ, Bytes("x\n\0", 3), "x"},
      {REG_SZ, "x\n\n\n", "x"},
      {REG_SZ, "x", "x"},
      {REG_SZ, "xy\n", "xy"},
      {REG_SZ, "x\ny\n", "x\ny"},
      {REG_SZ, "\n", ""},
      {REG_MULTI_SZ, Bytes("x\0\0", 3), "x"},
      {REG_MULTI_SZ, Bytes("x\0y\0\0", 5), "x\ny"},
  };
  for (const Case& c : cases) {
    Write("Hosts", c.type, c.data);
    char text[HOST_TEXT_SIZE];
    ReadTextParameter(HKEY_LOCAL_MACHINE, parameterKey, "Hosts", text, "default");
    EXPECT_STREQ(c.text, text) << "type " << c.type << ", " << ::testing::PrintToString(c.data);
  }
}

TEST_F(LoadParametersTest, ReadTextParameterGivesTheListText) {
  Write("Hosts", REG_MULTI_SZ, Bytes("a\0\0b\0\0", 6));
  char text[HOST_TEXT_SIZE];
  ReadTextParameter(HKEY_LOCAL_MACHINE, parameterKey, "Hosts", text, "default");
  EXPECT_STREQ("a\n\nb", text);
  ReadTextParameter(HKEY_LOCAL_MACHINE, parameterKey, "Absent", text, "default");
  EXPECT_STREQ("default", text);
  EXPECT_EQ(1, ReadBooleanParameter(HKEY_LOCAL_MACHINE, parameterKey, "Absent", 1));
  EXPECT_EQ(0, ReadBooleanParameter(HKEY_LOCAL_MACHINE, "System\\Absent", "Alarm", 0));
}

}  // namespace
