#include "wine_prefix.h"

#include <strings.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "support/temp_root.h"

namespace lwtest {
namespace {

namespace fs = std::filesystem;

// The trace that tells the service's events: ReportEventA's arguments (the
// advapi channel's fixme class) and each insertion string (the eventlog
// channel). Everything else stays off.
const char kTraceChannels[] = "-all,+eventlog,fixme+advapi";

}  // namespace

std::string WinePrefix::Environment(bool trace) const {
  // A 32-bit prefix, as the program is; Mono and Gecko stay uninstalled
  // (their installers would want to download).
  return runner_ + "env WINEPREFIX=" + ShellQuote(prefix_) +
         " WINEARCH=win32 WINEDLLOVERRIDES='mscoree,mshtml=' DISPLAY= WINEDEBUG=" +
         (trace ? std::string(kTraceChannels) : std::string("-all")) + " ";
}

WinePrefix::WinePrefix(const std::string& folder, const std::string& runner)
    : folder_(folder), prefix_(folder + "/prefix"), trace_(folder + "/events.trace"),
      runner_(runner) {
  std::error_code ec;
  fs::remove_all(folder_, ec);
  fs::create_directories(folder_, ec);
  if (ec) {
    error_ = "cannot make " + folder_ + ": " + ec.message();
    return;
  }
  int status = -1;
  RunCommand(Environment(false) + "wineboot -i >" + ShellQuote(folder_ + "/wineboot.log") +
                 " 2>&1",
             &status);
  if (status != 0) {
    error_ = "wineboot -i failed with status " + std::to_string(status) + "; see " + folder_ +
             "/wineboot.log";
    return;
  }
  // The services that wineboot started run without the trace: let that
  // server end, then start the session that the tests use.
  RunCommand(Environment(false) + "wineserver -w 2>/dev/null", &status);
  StartSession();
}

// A lasting server whose first process, and so the service manager and all
// it starts (the automatic-start services among them, as at a boot), write
// the trace.
bool WinePrefix::StartSession() {
  int status = -1;
  RunCommand(Environment(true) + "wineserver -p 2>/dev/null", &status);
  if (status != 0) {
    error_ = "wineserver -p failed with status " + std::to_string(status);
    return false;
  }
  RunCommand(Environment(true) + "wine cmd /c exit >/dev/null 2>>" + ShellQuote(trace_), &status);
  if (status != 0) {
    error_ = "the session's first process failed with status " + std::to_string(status);
    return false;
  }
  return true;
}

bool WinePrefix::StartNewSession() {
  int status = -1;
  RunCommand(Environment(false) + "wineserver -k 2>/dev/null", &status);
  RunCommand(Environment(false) + "wineserver -w 2>/dev/null", &status);
  return StartSession();
}

std::string WinePrefix::Trace() const {
  std::ifstream in(trace_, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

WinePrefix::~WinePrefix() {
  int status = -1;
  RunCommand(Environment(false) + "wineserver -k 2>/dev/null", &status);
  RunCommand(Environment(false) + "wineserver -w 2>/dev/null", &status);
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

std::string WinePrefix::DriveC(const std::string& windowsPath) const {
  std::string path = prefix_ + "/drive_c";
  std::string rest = windowsPath;
  if (rest.size() >= 2 && (rest[0] == 'C' || rest[0] == 'c') && rest[1] == ':') rest = rest.substr(2);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return path + rest;
}

bool WinePrefix::Copy(const std::string& from, const std::string& windowsPath) const {
  std::error_code ec;
  fs::path to = DriveC(windowsPath);
  fs::create_directories(to.parent_path(), ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return !ec;
}

WineOutput WinePrefix::Run(const std::vector<std::string>& words) const {
  std::string line = Environment(false) + "wine";
  for (const std::string& w : words) line += " " + ShellQuote(w);
  WineOutput out;
  out.text = RunCommand(line + " 2>/dev/null </dev/null", &out.status);
  return out;
}

std::vector<int> WinePrefix::Processes(const std::string& windowsPath) const {
  // Wine shows a process's Windows command line as its Unix one; the
  // prefix is in its environment.
  std::vector<int> pids;
  std::error_code ec;
  const std::string marker = "WINEPREFIX=" + prefix_;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(proc.path() / "cmdline", std::ios::binary);
    std::string first;
    std::getline(cmdline, first, '\0');
    if (first.size() < windowsPath.size() ||
        strncasecmp(first.c_str(), windowsPath.c_str(), windowsPath.size()) != 0) {
      continue;
    }
    std::ifstream environ(proc.path() / "environ", std::ios::binary);
    bool ours = false;
    for (std::string entry; std::getline(environ, entry, '\0');) {
      if (entry == marker) ours = true;
    }
    if (ours) pids.push_back(std::stoi(name));
  }
  return pids;
}

std::vector<WineEvent> WinePrefix::Events() const { return ParseWineEvents(Trace()); }

std::string DecodeWineString(const std::string& quoted) {
  std::string text;
  size_t start = quoted.find('"');
  size_t end = quoted.rfind('"');
  if (start == std::string::npos || end == start) return text;
  for (size_t i = start + 1; i < end; ++i) {
    char c = quoted[i];
    if (c != '\\' || i + 1 >= end) {
      text += c;
      continue;
    }
    char e = quoted[++i];
    switch (e) {
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      case 'x': {
        unsigned value = 0;
        int digits = 0;
        while (digits < 4 && i + 1 < end && isxdigit(static_cast<unsigned char>(quoted[i + 1]))) {
          value = value * 16 + static_cast<unsigned>(std::stoi(std::string(1, quoted[++i]), nullptr, 16));
          ++digits;
        }
        text += value < 0x100 ? static_cast<char>(value) : '?';
        break;
      }
      default: text += e; break;  // \\ and \" and anything else stand for themselves
    }
  }
  return text;
}

std::vector<WineEvent> ParseWineEvents(const std::string& trace) {
  // "0120:fixme:advapi:ReportEventA (CAFE4242,0x0004,0x0000,0x000203e8,..."
  static const std::regex report(
      "^([0-9a-f]+):fixme:advapi:ReportEventA \\([0-9A-Fa-f]+,0x([0-9a-f]+),0x[0-9a-f]+,"
      "0x([0-9a-f]+),");
  // "0120:trace:eventlog:ReportEventW L"the text""; errors and warnings are
  // traced in their own classes.
  static const std::regex string_(
      "^([0-9a-f]+):(trace|err|warn):eventlog:ReportEventW (L\".*\")(\\.\\.\\.)?$");
  std::vector<WineEvent> events;
  std::map<std::string, WineEvent> pending;  // by thread
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (std::regex_search(line, m, report)) {
      WineEvent e;
      e.type = static_cast<unsigned>(std::stoul(m[2], nullptr, 16));
      e.id = static_cast<uint32_t>(std::stoul(m[3], nullptr, 16));
      pending[m[1]] = e;
    } else if (std::regex_match(line, m, string_)) {
      auto p = pending.find(m[1]);
      if (p == pending.end()) continue;
      p->second.text = DecodeWineString(m[3]);
      p->second.truncated = m[4].matched;
      events.push_back(p->second);
      pending.erase(p);
    }
  }
  return events;
}

}  // namespace lwtest
