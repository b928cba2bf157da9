// The host list as `linewdctl hosts` edits it; see host_list.h.
#include "core/host_list.h"

#include <strings.h>

#include "config/parameters.h"
#include "config/shared_state.h"
#include "core/escapes.h"

namespace ctl {

// The bytes 61 00 62 00 00 split into "a", "b" and two empty entries, which the last loop drops.
// An empty entry between two names is kept, so positions match the stored list. Empty data gives
// an empty list.
std::vector<std::string> HostEntries(const std::vector<BYTE>& data) {
  std::vector<std::string> entries(1);
  for (BYTE b : data) {
    if (b == '\0' || b == '\n') {
      entries.emplace_back();
    } else {
      entries.back() += static_cast<char>(b);
    }
  }
  while (!entries.empty() && entries.back().empty()) entries.pop_back();
  return entries;
}

// "a" and "b" become the five bytes 61 00 62 00 00, which HostEntries splits back into the same
// two names.
std::vector<BYTE> HostListBytes(const std::vector<std::string>& entries) {
  std::vector<BYTE> bytes;
  for (const std::string& e : entries) {
    bytes.insert(bytes.end(), e.begin(), e.end());
    bytes.push_back('\0');
  }
  bytes.push_back('\0');
  if (entries.empty()) bytes.push_back('\0');
  return bytes;
}

long FindHost(const std::vector<std::string>& list, const std::string& host) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (strcasecmp(list[i].c_str(), host.c_str()) == 0) return static_cast<long>(i);
  }
  return -1;
}

std::string HostProblem(const std::string& host, const std::vector<std::string>& list) {
  // The name is escaped because it may hold the very control characters it is refused for.
  const std::string shown = "'" + EscapeOneLine(host) + "'";
  if (host.empty()) return "an empty name is not a host";
  if (host.size() > HOST_NAME_SIZE - 1) {
    return shown + " has " + std::to_string(host.size()) + " characters, more than the " +
           std::to_string(HOST_NAME_SIZE - 1) + " of a host name";
  }
  for (char c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    // The comparison needs the unsigned byte: as a signed char, a UTF-8 byte from 0x80 up would be
    // negative and count as a control character.
    if (u <= ' ' || u == 0x7f) {
      return shown + " holds a blank or a control character, which the service would take as "
             "part of the name";
    }
  }
  long found = FindHost(list, host);
  if (found >= 0) {
    // The stored spelling is added where only the case differs, so that the user can find the
    // entry.
    std::string as = list[static_cast<size_t>(found)] == host
                         ? std::string()
                         : " as '" + EscapeOneLine(list[static_cast<size_t>(found)]) + "'";
    return shown + " is in the list already" + as;
  }
  return std::string();
}

std::string ListProblem(const std::vector<std::string>& list) {
  if (list.size() > HOST_TABLE_SIZE) {
    return std::to_string(list.size()) + " hosts, more than the " +
           std::to_string(HOST_TABLE_SIZE) + " that the service watches";
  }
  // The count alone does not suffice: 255 names of 51 characters would take 255 * 52 + 1 = 13261
  // bytes. The bytes are counted with their NULs, as they would be stored.
  size_t bytes = HostListBytes(list).size();
  if (bytes > HOST_TEXT_MAX_DATA) {
    return "the list would take " + std::to_string(bytes) + " bytes, more than the " +
           std::to_string(HOST_TEXT_MAX_DATA) + " that the service reads of it (it would watch "
           "no host at all)";
  }
  return std::string();
}

}  // namespace ctl
