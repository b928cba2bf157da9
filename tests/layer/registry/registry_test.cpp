// The registry family on registry.db, against the Win32 contract and the
// file's schema, each test on a fresh machine root.
#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "layer/win32_contract.h"
#include "platform/registry_update.h"
#include "platform/win32.h"
#include "support/temp_root.h"

namespace {

using lwtest::RootTest;

const char kParameters[] = "System\\CurrentControlSet\\Services\\Linewarden\\Parameters";
// The same key as the path column stores it: the predefined key's name, then the path below it.
const char kParametersPath[] =
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Linewarden\\Parameters";
using lwtest::kSentinel;
// Differs from NULL, so a test can tell a handle that was cleared from one that was never written.
const HKEY kSentinelKey = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x5eed0));

// Takes the length explicitly because registry data holds NUL bytes, at the first of which a
// string built from the pointer alone would end.
std::string Bytes(const char* text, size_t n) { return std::string(text, n); }

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A second connection to the file, as another program opens it.
class Sql {
 public:
  // Read-only by default, so that a connection used for checking can neither change the file nor
  // create a missing one.
  explicit Sql(const std::string& file, bool write = false) {
    int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(file.c_str(), &db_, flags, nullptr)) << file;
    // Waits up to ten seconds for a lock held by another connection instead of failing at once
    // with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Sql() { sqlite3_close(db_); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  // Every row of a query, each column as its bytes; a NULL becomes "<null>".
  std::vector<std::vector<std::string>> Rows(const char* sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db_, sql, -1, &s, nullptr)) << sqlite3_errmsg(db_);
    if (s == nullptr) return rows;
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (sqlite3_column_type(s, i) == SQLITE_NULL) {
          row.push_back("<null>");
        } else {
          // SQLite hands out an integer column as its decimal text here, so a count of 401 arrives
          // as "401". The length is asked for after this call, so it is that of the converted
          // form.
          const void* p = sqlite3_column_blob(s, i);
          row.push_back(std::string(static_cast<const char*>(p), sqlite3_column_bytes(s, i)));
        }
      }
      rows.push_back(row);
    }
    sqlite3_finalize(s);
    return rows;
  }

  void Exec(const char* sql) {
    char* error = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db_, sql, nullptr, nullptr, &error)) << (error ? error : "");
    // The message is allocated by SQLite and must go back through its own free function, which
    // accepts the null left by a success.
    sqlite3_free(error);
  }

  // Runs one statement with text parameters bound in order.
  void Run(const char* sql, const std::vector<std::string>& params) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db_, sql, -1, &s, nullptr)) << sqlite3_errmsg(db_);
    for (size_t i = 0; i < params.size(); ++i) {
      // Parameters count from 1, the vector from 0. SQLITE_TRANSIENT makes SQLite take its own
      // copy of the bytes.
      sqlite3_bind_text(s, static_cast<int>(i + 1), params[i].data(),
                        static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    }
    // SQLITE_DONE on the first step means the statement ran to its end without returning a row, so
    // Run suits inserts and the like, not queries.
    EXPECT_EQ(SQLITE_DONE, sqlite3_step(s)) << sqlite3_errmsg(db_);
    sqlite3_finalize(s);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Passes the string's size without a terminating NUL: "120" as REG_SZ is stored as 3 bytes. An
// empty string still gives a valid pointer, with size 0.
LONG Set(HKEY key, const char* name, DWORD type, const std::string& data) {
  return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size()));
}

// The value's type and bytes, read through the layer ("" and type 0 when
// the query fails; the status goes to *status).
std::string Query(HKEY key, const char* name, DWORD* type = nullptr, LONG* status = nullptr) {
  // Has to hold the largest value these tests read back, 3149 bytes in the two-process test.
  // Anything above 9000 would come back as an empty string with ERROR_MORE_DATA in the status.
  char buffer[9000];
  DWORD size = sizeof buffer, t = 0;
  LONG s = RegQueryValueExA(key, name, nullptr, &t, reinterpret_cast<BYTE*>(buffer), &size);
  if (status != nullptr) *status = s;
  if (type != nullptr) *type = t;
  return s == ERROR_SUCCESS ? std::string(buffer, size) : std::string();
}

// The caller owns the handle and closes it. A failure is recorded but doesn't stop the test, and
// the result is then whatever the call left in `key`.
HKEY Create(HKEY root, const char* path) {
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyA(root, path, &key)) << path;
  return key;
}

// Runs `body` in a child process and returns what it wrote to `out`.
std::string InChild(const std::function<void(std::string* out)>& body, int* status) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    body(&out);
    ssize_t ignored = write(fds[1], out.data(), out.size());
    (void)ignored;
    // Leaves without running the exit handlers and destructors copied from the parent, so the
    // child neither reports as a second test run nor removes anything the parent still uses.
    _exit(0);
  }
  // The parent must drop its own write end, or the read loop would never see the end of the pipe
  // once the child has gone.
  close(fds[1]);
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int raw = 0;
  // Waits after the pipe is drained: a child blocked on a full pipe could not exit. A child ended
  // by a signal yields -1, which no exit code equals.
  waitpid(pid, &raw, 0);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

class RegistryTest : public RootTest {
 protected:
  // Gives the path only; the file comes into being with the first write to the registry, or when a
  // test puts one there itself.
  std::string DbFile() const { return root / "registry.db"; }
};

// What the family writes is the schema and the rows that other programs rely
// on, read back with SQLite itself: every ancestor a row, the names in their
// first case, the data byte for byte with its count.
TEST_F(RegistryTest, WritesTheSchemaAndRowsThatOtherProgramsRead) {
  // One call on a fresh root makes the whole chain, which is why six key rows are expected below.
  HKEY key = Create(HKEY_LOCAL_MACHINE, kParameters);
  ASSERT_EQ(ERROR_SUCCESS, Set(key, "RefreshDelay", REG_SZ, "120"));
  ASSERT_EQ(ERROR_SUCCESS, Set(key, "Hosts", REG_MULTI_SZ, Bytes("\0\0", 2)));
  ASSERT_EQ(ERROR_SUCCESS, Set(key, "Flag", REG_DWORD, Bytes("\x78\0\0\0", 4)));
  ASSERT_EQ(ERROR_SUCCESS, Set(key, "Blob", REG_BINARY, Bytes("\0\xff\n\x80\0", 5)));
  ASSERT_EQ(ERROR_SUCCESS, Set(key, "Empty", REG_SZ, ""));
  // A null name means the default value, stored under the empty name. The type is not one of the
  // Win32 types and must be kept as given: 0x12345678 is the 305419896 expected below.
  ASSERT_EQ(ERROR_SUCCESS, Set(key, nullptr, 0x12345678, "default"));
  ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(key));

  Sql sql(DbFile());
  // The type filter leaves out the indexes that SQLite adds by itself for the primary keys.
  auto schema = sql.Rows("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
  ASSERT_EQ(2u, schema.size());
  EXPECT_EQ("key", schema[0][0]);
  // SQLite keeps the text of a CREATE TABLE statement as it was written, so this comparison covers
  // the spacing too. Reformatting the layer's statement would break it.
  EXPECT_EQ("CREATE TABLE key   (path TEXT PRIMARY KEY COLLATE NOCASE)", schema[0][1]);
  EXPECT_EQ("value", schema[1][0]);
  EXPECT_EQ(
      "CREATE TABLE value (key  TEXT NOT NULL COLLATE NOCASE,\n"
      "                    name TEXT NOT NULL COLLATE NOCASE,\n"
      "                    type INTEGER NOT NULL,\n"
      "                    data BLOB NOT NULL,\n"
      "                    PRIMARY KEY (key, name))",
      schema[1][1]);
  // WAL mode is recorded in the file, so a second connection sees it without having set it.
  EXPECT_EQ("wal", sql.Rows("PRAGMA journal_mode")[0][0]);

  std::vector<std::vector<std::string>> keys = {
      {"HKEY_LOCAL_MACHINE"},
      {"HKEY_LOCAL_MACHINE\\System"},
      {"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet"},
      {"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services"},
      {"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Linewarden"},
      {kParametersPath},
  };
  // Each path extends the one before, so ordering by length lists them from the root downwards.
  EXPECT_EQ(keys, sql.Rows("SELECT path FROM key ORDER BY length(path)"));

  std::vector<std::vector<std::string>> values = {
      {kParametersPath, "RefreshDelay", "1", "120", "blob"},
      {kParametersPath, "Hosts", "7", Bytes("\0\0", 2), "blob"},
      {kParametersPath, "Flag", "4", Bytes("\x78\0\0\0", 4), "blob"},
      {kParametersPath, "Blob", "3", Bytes("\0\xff\n\x80\0", 5), "blob"},
      {kParametersPath, "Empty", "1", "", "blob"},
      {kParametersPath, "", "305419896", "default", "blob"},
  };
  // The rowid gives the order of insertion. typeof shows that the data is stored as a BLOB even
  // for "120" and the empty string, which could have been bound as text.
  EXPECT_EQ(values, sql.Rows("SELECT key, name, CAST(type AS TEXT), data, typeof(data) FROM value "
                             "ORDER BY rowid"));
}

// Rows that another program writes with SQLite are keys and values to the
// family, found in any case.
TEST_F(RegistryTest, ReadsRowsThatAnotherProgramWrote) {
  RegCloseKey(Create(HKEY_CURRENT_USER, "Made"));  // the file and its schema
  {
    Sql sql(DbFile(), true);
    sql.Exec("INSERT INTO key VALUES ('HKEY_USERS'), ('HKEY_USERS\\Other'), "
             "('HKEY_USERS\\Other\\Tool')");
    // The literal is the three bytes a, NUL, b, so a reader that stopped at the NUL would return
    // one byte. Type 3 is REG_BINARY.
    sql.Run("INSERT INTO value VALUES (?1, ?2, 3, X'610062')", {"HKEY_USERS\\Other\\Tool", "Setting"});
  }
  HKEY key = kSentinelKey;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_USERS, "OTHER\\tool", 0, KEY_READ, &key));
  DWORD type = 0;
  EXPECT_EQ(Bytes("a\0b", 3), Query(key, "SETTING", &type));
  EXPECT_EQ(3u, type);
  char name[16];
  // Tool lies two levels down and is no direct subkey, so Other is the entry at index 0.
  ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyA(HKEY_USERS, 0, name, sizeof name));
  EXPECT_STREQ("Other", name);
  RegCloseKey(key);
}

// Paths and value names fold case and keep the case of their first creation.
TEST_F(RegistryTest, FoldsCaseAndKeepsTheFirstCase) {
  HKEY first = Create(HKEY_LOCAL_MACHINE, "Software\\MixedCase\\Child");
  // The first three components already exist in another case and must be matched, not added again;
  // Grand is the one new row.
  HKEY second = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\mixedcase\\CHILD\\Grand");
  ASSERT_EQ(ERROR_SUCCESS, Set(first, "ValueName", REG_SZ, "one"));
  // Replaces both the type and the data of the value set above, while its name stays "ValueName".
  ASSERT_EQ(ERROR_SUCCESS, Set(first, "VALUENAME", REG_BINARY, "two"));

  HKEY opened = kSentinelKey;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\MIXEDCASE\\child", 0, KEY_READ, &opened));
  DWORD type = 0;
  EXPECT_EQ("two", Query(opened, "valuename", &type));
  EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);

  Sql sql(DbFile());
  std::vector<std::vector<std::string>> keys = {
      {"HKEY_LOCAL_MACHINE"},
      {"HKEY_LOCAL_MACHINE\\Software"},
      {"HKEY_LOCAL_MACHINE\\Software\\MixedCase"},
      {"HKEY_LOCAL_MACHINE\\Software\\MixedCase\\Child"},
      {"HKEY_LOCAL_MACHINE\\Software\\MixedCase\\Child\\Grand"},
  };
  EXPECT_EQ(keys, sql.Rows("SELECT path FROM key ORDER BY length(path)"));
  std::vector<std::vector<std::string>> values = {
      {"HKEY_LOCAL_MACHINE\\Software\\MixedCase\\Child", "ValueName", "two"}};
  EXPECT_EQ(values, sql.Rows("SELECT key, name, data FROM value"));

  char name[32];
  ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyA(opened, 0, name, sizeof name));
  EXPECT_STREQ("Grand", name);
  for (HKEY k : {first, second, opened}) EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
}

// Failures return their code, leave the outputs as they were (a failed open
// clears the handle, as on Windows) and leave the thread's last error alone.
// Names as long as Windows allows them and one character longer: a key's
// name (each component of its path) holds at most 255 characters, a value's
// name 16383; longer ones are ERROR_INVALID_PARAMETER, and nothing is made.
TEST_F(RegistryTest, NamesAreLimitedAsOnWindows) {
  const std::string longest(255, 'k');
  const std::string tooLong(256, 'k');
  HKEY key = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, ("Software\\" + longest).c_str(), &key));
  RegCloseKey(key);
  key = kSentinelKey;
  // The name that is too long stands in the middle of the path, so checking the last component
  // alone would not catch it.
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            RegCreateKeyA(HKEY_LOCAL_MACHINE, ("Software\\" + tooLong + "\\Below").c_str(), &key));
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("Software\\" + tooLong).c_str(), 0, KEY_READ, &key));

  HKEY software = Create(HKEY_LOCAL_MACHINE, "Software");
  const std::string longestValue(16383, 'v');
  const std::string tooLongValue(16384, 'v');
  EXPECT_EQ(ERROR_SUCCESS, Set(software, longestValue.c_str(), REG_SZ, "x"));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Set(software, tooLongValue.c_str(), REG_SZ, "x"));
  DWORD size = 0;
  // Reading differs from writing here: a value name too long to exist is simply not found, rather
  // than an invalid parameter.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            RegQueryValueExA(software, tooLongValue.c_str(), nullptr, nullptr, nullptr, &size));
  char name[256];
  EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyA(software, 0, name, sizeof name));
  EXPECT_EQ(longest, name);
  // The 255-character key is the only subkey, so the refused creation left nothing behind, not
  // even part of its path.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyA(software, 1, name, sizeof name));
  RegCloseKey(software);
}

TEST_F(RegistryTest, FailuresReturnTheirCodeAndLeaveTheLastErrorAlone) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Present");
  ASSERT_EQ(ERROR_SUCCESS, Set(key, "Here", REG_SZ, "x"));
  HKEY readOnly = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Present", 0, KEY_READ, &readOnly));
  // Closed last, so that no handle opened here takes over its number.
  HKEY closed = Create(HKEY_LOCAL_MACHINE, "Software\\Closed");
  ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(closed));
  HKEY notAKey = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x7777770));
  // Going through LONG sign-extends the number where pointers are wider, the way the Windows
  // headers form their predefined keys.
  HKEY performanceData = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000004)));

  struct Case {
    const char* what;
    // The calls capture by reference, so each one works on the outputs as the loop has just reset
    // them.
    std::function<LONG()> call;
    LONG expected;
  };
  DWORD type = kSentinel, size = kSentinel;
  BYTE data[8];
  memset(data, 0xab, sizeof data);
  HKEY out = kSentinelKey;
  char name[8] = "xxxxxxx";
  DWORD nameSize = sizeof name;
  // The enumeration indexes follow from the set-up: the key has no subkey, so index 0 is already
  // past the end, and one value, "Here", so index 1 is.
  std::vector<Case> cases = {
      {"open a missing key", [&] { return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Absent", 0, KEY_READ, &out); }, ERROR_FILE_NOT_FOUND},
      {"open below a closed handle", [&] { return RegOpenKeyExA(closed, nullptr, 0, KEY_READ, &out); }, ERROR_INVALID_HANDLE},
      {"open below NULL", [&] { return RegOpenKeyExA(nullptr, "Software", 0, KEY_READ, &out); }, ERROR_INVALID_HANDLE},
      {"open below HKEY_PERFORMANCE_DATA", [&] { return RegOpenKeyExA(performanceData, "x", 0, KEY_READ, &out); }, ERROR_INVALID_HANDLE},
      {"open with a leading backslash", [&] { return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\Software", 0, KEY_READ, &out); }, ERROR_BAD_PATHNAME},
      {"create below a closed handle", [&] { return RegCreateKeyA(closed, "Sub", &out); }, ERROR_INVALID_HANDLE},
      {"create with an empty name inside", [&] { return RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\\\Sub", &out); }, ERROR_BAD_PATHNAME},
      {"create below a read-only handle", [&] { return RegCreateKeyA(readOnly, "Sub", &out); }, ERROR_ACCESS_DENIED},
      {"query a missing value", [&] { return RegQueryValueExA(key, "Absent", nullptr, &type, data, &size); }, ERROR_FILE_NOT_FOUND},
      {"query the missing default value", [&] { return RegQueryValueExA(key, nullptr, nullptr, &type, data, &size); }, ERROR_FILE_NOT_FOUND},
      {"query through a closed handle", [&] { return RegQueryValueExA(closed, "Here", nullptr, &type, data, &size); }, ERROR_INVALID_HANDLE},
      {"query through a handle of another kind", [&] { return RegQueryValueExA(notAKey, "Here", nullptr, &type, data, &size); }, ERROR_INVALID_HANDLE},
      {"query with data but no size", [&] { return RegQueryValueExA(key, "Here", nullptr, &type, data, nullptr); }, ERROR_INVALID_PARAMETER},
      {"set through a read-only handle", [&] { return Set(readOnly, "Here", REG_SZ, "y"); }, ERROR_ACCESS_DENIED},
      {"set through a closed handle", [&] { return Set(closed, "Here", REG_SZ, "y"); }, ERROR_INVALID_HANDLE},
      {"set from no data", [&] { return RegSetValueExA(key, "Here", 0, REG_SZ, nullptr, 4); }, ERROR_INVALID_PARAMETER},
      {"delete a missing value", [&] { return RegDeleteValueA(key, "Absent"); }, ERROR_FILE_NOT_FOUND},
      {"delete a value through a read-only handle", [&] { return RegDeleteValueA(readOnly, "Here"); }, ERROR_ACCESS_DENIED},
      {"delete a missing tree", [&] { return RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Absent"); }, ERROR_FILE_NOT_FOUND},
      {"empty a tree through a read-only handle", [&] { return RegDeleteTreeA(readOnly, nullptr); }, ERROR_ACCESS_DENIED},
      {"enumerate keys past the end", [&] { return RegEnumKeyA(key, 0, name, sizeof name); }, ERROR_NO_MORE_ITEMS},
      {"enumerate values past the end", [&] { return RegEnumValueA(key, 1, name, &nameSize, nullptr, &type, data, &size); }, ERROR_NO_MORE_ITEMS},
      {"close a closed handle", [&] { return RegCloseKey(closed); }, ERROR_INVALID_HANDLE},
      {"close NULL", [&] { return RegCloseKey(nullptr); }, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    // Every output is reset before each call, so a write by one case can't be mistaken for the
    // work of the next.
    type = kSentinel;
    size = sizeof data;
    memset(data, 0xab, sizeof data);
    out = kSentinelKey;
    strcpy(name, "xxxxxxx");
    nameSize = sizeof name;
    SetLastError(kSentinel);
    EXPECT_EQ(c.expected, c.call()) << c.what;
    EXPECT_EQ(kSentinel, GetLastError()) << c.what;
    EXPECT_EQ(kSentinel, type) << c.what;
    // Even the size, which ERROR_MORE_DATA would update, must keep the 8 bytes offered when a call
    // fails in one of these ways.
    EXPECT_EQ(sizeof data, size) << c.what;
    EXPECT_EQ(std::string(sizeof data, '\xab'), std::string(reinterpret_cast<char*>(data), sizeof data)) << c.what;
    EXPECT_STREQ("xxxxxxx", name) << c.what;
    EXPECT_TRUE(out == kSentinelKey || out == nullptr) << c.what;
    // The description picks the cases that must clear the handle, so a new open or create case
    // needs a text beginning with that word.
    if (strncmp(c.what, "open", 4) == 0 || strncmp(c.what, "create", 6) == 0) {
      EXPECT_EQ(nullptr, out) << c.what;
    }
  }
  EXPECT_EQ("x", Query(key, "Here"));  // nothing of the above changed the value
  RegCloseKey(readOnly);
  RegCloseKey(key);
}

// Data larger than the buffer: ERROR_MORE_DATA with the size needed, and not
// one byte written into (or past) the buffer; a buffer of exactly the size
// takes the data and nothing after it.
TEST_F(RegistryTest, MoreDataGivesTheSizeAndWritesNothing) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Sizes");
  // Ten bytes with a NUL, control bytes and high bytes among them, so that any treatment as text
  // would alter the data or its length.
  const std::string ten = Bytes("0123\0\x01\x02\xff\x80z", 10);
  ASSERT_EQ(ERROR_SUCCESS, Set(key, "Ten", REG_BINARY, ten));

  BYTE buffer[16];
  // Offering 0 bytes with a real buffer is still ERROR_MORE_DATA. It is a null buffer, tried
  // further down, that turns the call into a successful question for the size.
  for (DWORD offered : {0u, 1u, 9u}) {
    memset(buffer, 0xcd, sizeof buffer);
    DWORD type = kSentinel, size = offered;
    SetLastError(kSentinel);
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(key, "Ten", nullptr, &type, buffer, &size));
    EXPECT_EQ(10u, size);
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
    EXPECT_EQ(std::string(16, '\xcd'), std::string(reinterpret_cast<char*>(buffer), 16)) << offered;
    EXPECT_EQ(kSentinel, GetLastError());
  }
  memset(buffer, 0xcd, sizeof buffer);
  DWORD size = 10;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Ten", nullptr, nullptr, buffer, &size));
  EXPECT_EQ(10u, size);
  // The ten bytes of data, then the six untouched bytes of the 16-byte buffer; no terminator is
  // added.
  EXPECT_EQ(ten + std::string(6, '\xcd'), std::string(reinterpret_cast<char*>(buffer), 16));
  size = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Ten", nullptr, nullptr, nullptr, &size));
  EXPECT_EQ(10u, size);

  // Enumeration: a name that does not fit writes nothing; data that does not
  // fit gives the name and the size needed.
  char name[8];
  memset(name, 'q', sizeof name);
  // "Ten" needs 4 characters with its NUL, so 3 is one too few even though the letters alone would
  // fit.
  DWORD nameSize = 3, type = kSentinel;
  size = sizeof buffer;
  memset(buffer, 0xcd, sizeof buffer);
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(key, 0, name, &nameSize, nullptr, &type, buffer, &size));
  EXPECT_EQ(std::string(8, 'q'), std::string(name, 8));
  EXPECT_EQ(std::string(16, '\xcd'), std::string(reinterpret_cast<char*>(buffer), 16));
  // Going in, the name size counts the NUL; coming out, it doesn't, so 4 turns into 3. The data
  // size is now one short of the 10 needed.
  nameSize = 4;
  size = 9;
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(key, 0, name, &nameSize, nullptr, &type, buffer, &size));
  EXPECT_STREQ("Ten", name);
  EXPECT_EQ(3u, nameSize);
  EXPECT_EQ(10u, size);
  EXPECT_EQ(std::string(16, '\xcd'), std::string(reinterpret_cast<char*>(buffer), 16));

  RegCloseKey(Create(key, "Subkey"));
  memset(name, 'q', sizeof name);
  // "Subkey" takes 7 characters with its NUL: 6 must fail without writing, and 7 must succeed.
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyA(key, 0, name, 6));
  EXPECT_EQ(std::string(8, 'q'), std::string(name, 8));
  EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyA(key, 0, name, 7));
  EXPECT_STREQ("Subkey", name);
  RegCloseKey(key);
}

// Subkeys come sorted and only the direct ones; values in the order first
// set; deleting a tree takes its whole subtree and nothing beside it, however
// the names look (quotes, SQL, LIKE wildcards, the range bound ']').
TEST_F(RegistryTest, EnumeratesAndDeletesTreesByExactName) {
  HKEY parent = Create(HKEY_LOCAL_MACHINE, "Software\\Tree");
  // Created out of order on purpose; the enumeration below must sort them without regard to case,
  // putting "A" between "%_" and "b".
  const char* const children[] = {"b", "A", "It's; DROP TABLE key;--", "%_", "c]"};
  for (const char* c : children) RegCloseKey(Create(parent, c));
  RegCloseKey(Create(parent, "b\\deeper\\deepest"));
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "Software\\Tree2"));
  // In ASCII ']' comes right after the backslash, so a range that covers everything from "Tree\"
  // up to "Tree]" must leave out its upper bound, or this sibling would be deleted as well.
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "Software\\Tree]"));
  // Opens the existing "b" under another case, so no sixth child appears in the list below.
  HKEY b = Create(parent, "B");
  ASSERT_EQ(ERROR_SUCCESS, Set(b, "z", REG_SZ, "1"));
  ASSERT_EQ(ERROR_SUCCESS, Set(b, "a", REG_SZ, "2"));
  ASSERT_EQ(ERROR_SUCCESS, Set(b, "Z", REG_SZ, "3"));  // the same value as "z"
  ASSERT_EQ(ERROR_SUCCESS, Set(b, "'", REG_SZ, "4"));

  std::vector<std::string> names;
  char name[64];
  for (DWORD i = 0; RegEnumKeyA(parent, i, name, sizeof name) == ERROR_SUCCESS; ++i) names.push_back(name);
  EXPECT_EQ((std::vector<std::string>{"%_", "A", "b", "c]", "It's; DROP TABLE key;--"}), names);

  names.clear();
  DWORD nameSize = sizeof name;
  for (DWORD i = 0; RegEnumValueA(b, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS; ++i) {
    names.push_back(name);
    // The call replaced the size with the length of the name it returned. Without the reset the
    // next call would be offered 1 character after "z", too few for "a" and its NUL.
    nameSize = sizeof name;
  }
  // Setting "Z" updated "z" where it stood: the value is still first in the order, with the data
  // "3".
  EXPECT_EQ((std::vector<std::string>{"z", "a", "'"}), names);
  EXPECT_EQ("3", Query(b, "z"));

  ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(b, "A"));
  LONG status;
  Query(b, "a", nullptr, &status);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, status);

  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_LOCAL_MACHINE, "software\\TREE"));
  Sql sql(DbFile());
  std::vector<std::vector<std::string>> left = {
      {"HKEY_LOCAL_MACHINE"}, {"HKEY_LOCAL_MACHINE\\Software"},
      {"HKEY_LOCAL_MACHINE\\Software\\Tree2"}, {"HKEY_LOCAL_MACHINE\\Software\\Tree]"}};
  EXPECT_EQ(left, sql.Rows("SELECT path FROM key ORDER BY path"));
  // The values went with their keys, although deleting the tree never named them.
  EXPECT_TRUE(sql.Rows("SELECT * FROM value").empty());

  // The handles of deleted keys now name keys that are gone.
  Query(b, "z", nullptr, &status);
  // The handle itself is still valid, which sets this apart from ERROR_INVALID_HANDLE. Such
  // handles must still be closed, and closing them succeeds below.
  EXPECT_EQ(ERROR_KEY_DELETED, status);
  EXPECT_EQ(ERROR_KEY_DELETED, Set(b, "z", REG_SZ, "5"));
  HKEY sub = kSentinelKey;
  EXPECT_EQ(ERROR_KEY_DELETED, RegCreateKeyA(parent, "New", &sub));
  EXPECT_EQ(nullptr, sub);
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(b));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(parent));
}

// Without a subkey, RegDeleteTreeA empties the key and keeps it.
TEST_F(RegistryTest, DeleteTreeWithoutSubkeyEmptiesTheKey) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Emptied");
  RegCloseKey(Create(key, "Sub\\Sub"));
  ASSERT_EQ(ERROR_SUCCESS, Set(key, "v", REG_SZ, "1"));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(key, nullptr));
  Sql sql(DbFile());
  // The pattern would also match the two nested Sub keys, so a single row shows that both are gone
  // and their parent is kept.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"HKEY_LOCAL_MACHINE\\Software\\Emptied"}}),
            sql.Rows("SELECT path FROM key WHERE path LIKE '%Emptied%'"));
  EXPECT_TRUE(sql.Rows("SELECT * FROM value").empty());
  // The handle goes on working after the deletion, as its own key was never removed.
  ASSERT_EQ(ERROR_SUCCESS, Set(key, "v", REG_SZ, "2"));
  EXPECT_EQ("2", Query(key, "v"));
  RegCloseKey(key);
}

// Reading a machine that has no registry yet finds the predefined keys only
// and creates no file; RegCreateKeyA with an empty name hands back the key.
TEST_F(RegistryTest, ReadsCreateNoFile) {
  HKEY key = kSentinelKey;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_READ, &key));
  LONG status;
  // The status is a missing value and not a missing key: a predefined key exists even without a
  // file behind it.
  Query(HKEY_LOCAL_MACHINE, "x", nullptr, &status);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, status);
  char name[8];
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyA(HKEY_USERS, 0, name, sizeof name));
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &key));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_CLASSES_ROOT, "", &key));
  // The predefined handle itself comes back, not a new one, and this create call too must leave
  // the disk untouched.
  EXPECT_EQ(HKEY_CLASSES_ROOT, key);
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
  struct stat st;
  EXPECT_NE(0, stat(DbFile().c_str(), &st));
}

// Two processes write into the same key at the same moment, the same value
// and values of their own: no write is lost, failed or seen by halves.
TEST_F(RegistryTest, TwoProcessesWriteTheSameKeyAtOnce) {
  // Makes the file and its schema before the fork, so that the race is about keys and values
  // alone.
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "Software\\Raced"));
  const int kWrites = 150;
  int start[2];
  ASSERT_EQ(0, pipe(start));
  std::vector<pid_t> children;
  for (char who : {'a', 'b'}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child must close its copy of the write end, or its own read below would wait for
      // ever. The read returns 0 once the last copy is closed; no byte is ever sent.
      close(start[1]);
      char go;
      // The exit codes from 90 to 95 tell the parent which step failed, since the child leaves
      // without a GoogleTest report.
      if (read(start[0], &go, 1) < 0) _exit(90);
      HKEY key = nullptr;
      // Both make the same new subtree, then write.
      if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Raced\\Deep\\Deeper", &key) != ERROR_SUCCESS) _exit(91);
      for (int i = 0; i < kWrites; ++i) {
        std::string own = std::string(1, who) + std::to_string(i);
        if (Set(key, own.c_str(), REG_SZ, own) != ERROR_SUCCESS) _exit(92);
        // Length and letter both vary, so a value put together from two writes would show as a mix
        // of letters.
        if (Set(key, "Shared", REG_BINARY, std::string(3000 + i, who)) != ERROR_SUCCESS) _exit(93);
        std::string seen = Query(key, "Shared");
        // Either process's value is acceptable, as long as it has at least 3000 bytes of one
        // letter. The size is tested first, so seen[0] exists.
        if (seen.size() < 3000 || seen.find_first_not_of(seen[0]) != std::string::npos) _exit(94);
      }
      _exit(RegCloseKey(key) == ERROR_SUCCESS ? 0 : 95);
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(start[1]);  // both start now
  for (pid_t pid : children) {
    int raw = 0;
    ASSERT_EQ(pid, waitpid(pid, &raw, 0));
    EXPECT_TRUE(WIFEXITED(raw)) << raw;
    EXPECT_EQ(0, WEXITSTATUS(raw));
  }
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Raced\\Deep\\Deeper", 0, KEY_READ, &key));
  for (char who : {'a', 'b'}) {
    for (int i = 0; i < kWrites; ++i) {
      std::string own = std::string(1, who) + std::to_string(i);
      EXPECT_EQ(own, Query(key, own.c_str()));
    }
  }
  std::string shared = Query(key, "Shared");
  // Both processes write their longest value last, 3000 + 149 = 3149 bytes, so the size is the
  // same whichever finishes second.
  EXPECT_EQ(static_cast<size_t>(3000 + kWrites - 1), shared.size());
  EXPECT_EQ(std::string::npos, shared.find_first_not_of(shared[0]));
  Sql sql(DbFile());
  // Raced, Deep and Deeper: both processes asked for the same subtree, and each key was made once.
  EXPECT_EQ("3", sql.Rows("SELECT count(*) FROM key WHERE path LIKE 'HKEY_LOCAL_MACHINE\\Software\\Raced%'")[0][0]);
  RegCloseKey(key);
}

// Threads of one process share its connection; each write is still whole.
TEST_F(RegistryTest, ThreadsWriteAtOnce) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Threads");
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so the counters need no lock; they are read after the
  // joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        if (Set(key, name.c_str(), REG_SZ, name) != ERROR_SUCCESS) ++failures[t];
        if (Query(key, name.c_str()) != name) ++failures[t];
        if (Set(key, "Shared", REG_BINARY, std::string(500 + i, static_cast<char>('a' + t))) != ERROR_SUCCESS) ++failures[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::vector<int>(4, 0), failures);
  Sql sql(DbFile());
  // Four threads with 100 names each make 400 rows, and the shared value is one more.
  EXPECT_EQ("401", sql.Rows("SELECT count(*) FROM value")[0][0]);
  RegCloseKey(key);
}

// A change built on a value as read lands only while the value is still
// that: any other type, length or byte, or a value that came or went,
// leaves the stored value as it is and says so.
TEST_F(RegistryTest, AConditionalChangeLandsOnlyOnTheValueAsRead) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Conditional");
  // Builds what a caller would remember from an earlier query: the status says whether the value
  // was there, and type and data count when it was.
  auto asRead = [](LONG status, DWORD type, const std::string& data) {
    lw::registry::ValueAsRead v;
    v.status = status;
    v.type = type;
    v.data.assign(data.begin(), data.end());
    return v;
  };
  const std::string list = Bytes("a\0b\0\0", 5);
  const struct {
    const char* what;
    bool stored;  // whether the value is there before the change
    lw::registry::ValueAsRead read;
    bool changed;
  } cases[] = {
      {"as read", true, asRead(ERROR_SUCCESS, REG_MULTI_SZ, list), false},
      {"absent, as read", false, asRead(ERROR_FILE_NOT_FOUND, REG_NONE, ""), false},
      {"another byte", true, asRead(ERROR_SUCCESS, REG_MULTI_SZ, Bytes("a\0c\0\0", 5)), true},
      {"shorter", true, asRead(ERROR_SUCCESS, REG_MULTI_SZ, Bytes("a\0\0", 3)), true},
      {"another type", true, asRead(ERROR_SUCCESS, REG_BINARY, list), true},
      {"made since", true, asRead(ERROR_FILE_NOT_FOUND, REG_NONE, ""), true},
      {"deleted since", false, asRead(ERROR_SUCCESS, REG_MULTI_SZ, list), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case without the value. The result is ignored because there may be nothing to
    // delete.
    RegDeleteValueA(key, "Hosts");
    if (c.stored) {
      ASSERT_EQ(ERROR_SUCCESS, Set(key, "Hosts", REG_MULTI_SZ, list));
    }
    const std::string next = Bytes("x\0\0", 3);
    // Starts as the opposite of what is expected, so the check fails if the call never writes it.
    bool changed = !c.changed;
    // A refused change still returns ERROR_SUCCESS, and `changed` alone reports it, so a caller
    // has to test both. The lower-case "hosts" must find the value stored as "Hosts".
    EXPECT_EQ(ERROR_SUCCESS, lw::registry::SetValueIfUnchanged(
                                 key, "hosts", c.read, REG_MULTI_SZ,
                                 reinterpret_cast<const BYTE*>(next.data()),
                                 static_cast<DWORD>(next.size()), &changed));
    EXPECT_EQ(c.changed, changed);
    DWORD type = 0;
    LONG status = ERROR_SUCCESS;
    std::string now = Query(key, "Hosts", &type, &status);
    if (c.changed) {
      // After a refusal the old state must hold, which for "deleted since" means that the value is
      // still absent and was not brought back.
      EXPECT_EQ(c.stored ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND, status);
      EXPECT_EQ(c.stored ? list : std::string(), now);
    } else {
      EXPECT_EQ(ERROR_SUCCESS, status);
      EXPECT_EQ(next, now);
      EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), type);
    }
  }
  RegCloseKey(key);
}

// A registry.db that is damaged or not a registry at all: every call fails
// with ERROR_BADDB, and the file is left exactly as it was.
struct Damage {
  // Also used as the name of the test instance, so it must consist of letters, digits and
  // underscores and differ from the others.
  const char* what;
  std::function<void(const std::string& file)> make;
};

class DamagedDatabaseTest : public RegistryTest, public ::testing::WithParamInterface<Damage> {};

void MakeRegistryWithCorruptPages(const std::string& file) {
  {
    // The connection is closed at the end of this block, and closing the last one moves the WAL's
    // contents into the main file; the bytes read afterwards then hold all the rows.
    Sql sql(file, true);
    sql.Exec("PRAGMA journal_mode=WAL");
    sql.Exec("CREATE TABLE key   (path TEXT PRIMARY KEY COLLATE NOCASE)");
    sql.Exec(
        "CREATE TABLE value (key  TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL COLLATE NOCASE, "
        "type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY (key, name))");
    // 400 paths of about 100 characters each, 80 of them random hex digits, fill well over the
    // four 4096-byte blocks asserted below.
    sql.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
             "INSERT INTO key SELECT 'HKEY_LOCAL_MACHINE\\Key' || i || '-' || hex(randomblob(40)) FROM n");
  }
  std::string bytes = lwtest::FileBytes(file);
  ASSERT_GT(bytes.size(), 4 * 4096u);
  // Leaves the first 4096 bytes alone, so the file still begins as a SQLite database and the
  // damage lies further in. The pattern depends on the position only: byte 4096 becomes 0xa5 and
  // byte 4097 becomes 0xa5 ^ 0x07 = 0xa2.
  for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xa5 ^ (i * 7));
  WriteFileBytes(file, bytes);
}

TEST_P(DamagedDatabaseTest, FailsWithBadDbAndLeavesTheFileAlone) {
  // The damage must be in place before the test's first registry call, so that the layer meets the
  // file in this state.
  GetParam().make(DbFile());
  const std::string before = lwtest::FileBytes(DbFile());
  ASSERT_FALSE(before.empty());

  HKEY key = kSentinelKey;
  SetLastError(kSentinel);
  // No key is called exactly "Key7", even in the file with corrupt pages, yet the answer must be
  // ERROR_BADDB and not ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(ERROR_BADDB, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Key7", 0, KEY_READ, &key));
  EXPECT_EQ(nullptr, key);
  EXPECT_EQ(ERROR_BADDB, RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\New", &key));
  EXPECT_EQ(ERROR_BADDB, Set(HKEY_LOCAL_MACHINE, "v", REG_SZ, "x"));
  LONG status;
  Query(HKEY_LOCAL_MACHINE, "v", nullptr, &status);
  EXPECT_EQ(ERROR_BADDB, status);
  EXPECT_EQ(ERROR_BADDB, RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Key7"));
  EXPECT_EQ(kSentinel, GetLastError());
  // Compared inside EXPECT_TRUE, so that a failure doesn't print both files byte for byte.
  EXPECT_TRUE(before == lwtest::FileBytes(DbFile())) << "the damaged file was changed";
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedDatabaseTest,
    ::testing::Values(
        Damage{"text", [](const std::string& f) { WriteFileBytes(f, "This is not a database.\n"); }},
        Damage{"noise",
               [](const std::string& f) {
                 std::string b(3 * 4096, '\0');
                 // Computed from the index rather than drawn at random, so each run tests the same
                 // bytes.
                 for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 2654435761u) >> 13);
                 WriteFileBytes(f, b);
               }},
        Damage{"corrupt_pages", MakeRegistryWithCorruptPages},
        Damage{"other_tables",
               [](const std::string& f) {
                 // A sound SQLite file that belongs to something else: the layer must refuse it
                 // rather than add its own tables.
                 Sql sql(f, true);
                 sql.Exec("CREATE TABLE event (record INTEGER PRIMARY KEY, log TEXT)");
               }},
        Damage{"tables_of_another_shape",
               [](const std::string& f) {
                 Sql sql(f, true);
                 // Both table names are right and the columns are not, so checking for the names
                 // alone would accept this file.
                 sql.Exec("CREATE TABLE key (name TEXT); CREATE TABLE value (blob BLOB)");
               }}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.what); });

// A process without write access to registry.db reads it, opens existing
// keys even through RegCreateKeyA, and gets ERROR_ACCESS_DENIED for every
// write. As root the child becomes "nobody" on files opened to others for
// reading (as an older layer left them); anyone else takes the write
// permission off the files.
TEST_F(RegistryTest, WritesWithoutWriteAccessAreDenied) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kParameters);
  ASSERT_EQ(ERROR_SUCCESS, Set(key, "Hosts", REG_MULTI_SZ, Bytes("a\0b\0\0", 5)));
  RegCloseKey(key);
  // Permission bits don't stop root, so as root the child has to change its user for a write to be
  // denied at all.
  bool asRoot = geteuid() == 0;
  if (asRoot) {
    // Another user must be able to pass through the root directory before the modes of the files
    // in it matter.
    ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
    // The suffixes name the database and the two files SQLite keeps beside it in WAL mode. The
    // results are ignored because those two need not exist at this moment.
    for (const char* suffix : {"", "-wal", "-shm"}) chmod((DbFile() + suffix).c_str(), 0644);
  } else {
    for (const char* suffix : {"", "-wal", "-shm"}) chmod((DbFile() + suffix).c_str(), 0444);
  }
  int status = -1;
  // Runs in a child because a process that has given up root this way can't take it back, and
  // later tests need it.
  std::string seen = InChild(
      [&](std::string* out) {
        // The groups go first and the user last: after setuid the process would no longer have the
        // right to change its groups.
        if (asRoot && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
          *out = "cannot become nobody";
          return;
        }
        HKEY k = nullptr;
        std::ostringstream o;
        o << RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_READ, &k) << ' ';
        o << (Query(k, "Hosts") == Bytes("a\0b\0\0", 5)) << ' ';
        RegCloseKey(k);
        // Creating a key that already exists needs no write, so this has to succeed and leave a
        // handle on which the next two writes are tried.
        o << RegCreateKeyA(HKEY_LOCAL_MACHINE, kParameters, &k) << ' ';
        o << Set(k, "Hosts", REG_SZ, "x") << ' ';
        o << RegDeleteValueA(k, "Hosts") << ' ';
        RegCloseKey(k);
        HKEY n = nullptr;
        o << RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\New", &n) << ' ';
        o << RegDeleteTreeA(HKEY_LOCAL_MACHINE, "System") << ' ';
        o << Set(HKEY_LOCAL_MACHINE, "Root", REG_SZ, "x");
        *out = o.str();
      },
      &status);
  EXPECT_EQ(0, status);
  // In order: open succeeds (0), the data matches (1), create opens the existing key (0). Then
  // setting and deleting a value, creating a key, deleting a tree and setting a value on the
  // predefined key each give 5, ERROR_ACCESS_DENIED.
  EXPECT_EQ("0 1 0 5 5 5 5 5", seen);
  // The denied writes changed nothing.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_READ, &key));
  EXPECT_EQ(Bytes("a\0b\0\0", 5), Query(key, "Hosts"));
  RegCloseKey(key);
}

}  // namespace
