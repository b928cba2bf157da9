// linewdctl hosts list|add|remove|set: the service's host list by name, in
// the one Hosts value that the service reads (a REG_MULTI_SZ, its entries
// in the order in which they are probed), then "REFRESH" to the running
// service. A change that the service would not read as it was meant (an
// empty name, a blank in one, a duplicate, one over 51 characters, the 256th
// host, a list past the bytes it reads) is refused whole, and nothing is
// stored.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "core/errors.h"
#include "core/escapes.h"
#include "core/host_list.h"
#include "core/parameter_store.h"
#include "core/status_view.h"

namespace {

const char kHostsUsage[] =
    "  linewdctl hosts list              the hosts, one a line, in the order they are probed\n"
    "  linewdctl hosts add HOST...       add hosts at the end of the list\n"
    "  linewdctl hosts remove HOST...    take hosts out of the list\n"
    "  linewdctl hosts set [HOST...]     the whole list (none: no host)\n"
    "                                    HOST: a name or dotted IPv4 address of at most 51\n"
    "                                    characters; up to 255 hosts. A change is sent to the\n"
    "                                    running service (REFRESH)\n";

int Usage(const std::string& problem) { return ctl::ReportUsage(problem, kHostsUsage); }

// How often a change is built again on a list that others changed meanwhile.
constexpr int kAttempts = 100;

// The stored list as `status` views it.
ctl::ParameterView HostsView(const ctl::StoredValue values[6]) {
  std::vector<std::string> hosts;
  return ctl::ViewParameters(values, &hosts)[0];
}

// The warnings of `status` for the list, one a line on standard error.
void Warn(const ctl::ParameterView& view) {
  for (const std::string& w : view.warnings) {
    fprintf(stderr, "linewdctl: warning: Hosts: %s\n", w.c_str());
  }
}

int List(const ctl::StoredValue values[6]) {
  const ctl::ParameterView view = HostsView(values);
  Warn(view);
  if (!view.set || view.unread) return 0;
  for (const std::string& e : ctl::HostEntries(values[0].data)) {
    if (!e.empty()) printf("%s\n", ctl::EscapeOneLine(e).c_str());
  }
  return 0;
}

// The new list for `operation`, or false with the reason in *problem.
bool Change(const std::string& operation, const std::vector<std::string>& stored,
            const std::vector<std::string>& hosts, std::vector<std::string>* list,
            std::string* problem) {
  if (operation == "remove") {
    *list = stored;
    for (const std::string& h : hosts) {
      long at = ctl::FindHost(*list, h);
      if (at < 0) {
        *problem = "'" + ctl::EscapeOneLine(h) + "' is not in the list";
        return false;
      }
      list->erase(list->begin() + at);
    }
    return true;
  }
  if (operation == "add") *list = stored;
  for (const std::string& h : hosts) {
    *problem = ctl::HostProblem(h, *list);
    if (!problem->empty()) return false;
    list->push_back(h);
  }
  *problem = ctl::ListProblem(*list);
  return problem->empty();
}

int Hosts(int argc, char** argv) {
  const std::string operation = argc >= 2 ? argv[1] : "";
  if (operation != "list" && operation != "add" && operation != "remove" && operation != "set") {
    return Usage(argc >= 2 ? ctl::UnknownWord("hosts", operation) : "hosts: which operation?");
  }
  if (operation == "list" && argc != 2) return Usage(ctl::UnknownWord("hosts list", argv[2]));
  if ((operation == "add" || operation == "remove") && argc < 3) {
    return Usage("hosts " + operation + ": which HOST?");
  }
  ctl::SetErrorContext("hosts " + operation);
  ctl::StoredValue values[6];
  if (operation == "list") {
    if (!ctl::ReadParameters(values)) return ctl::kExitFailure;
    return List(values);
  }
  DWORD state = 0;
  if (!ctl::QueryServiceState(&state)) return ctl::kExitFailure;
  if (state == 0) return ctl::ReportError(ERROR_SERVICE_DOES_NOT_EXIST);
  const std::vector<std::string> hosts(argv + 2, argv + argc);
  std::vector<std::string> list;
  // The change is built on the list as read and stored only while the list
  // is still that: one that another command stored meanwhile is read again
  // and built on, never written over.
  for (int attempt = 1;; ++attempt) {
    if (!ctl::ReadParameters(values)) return ctl::kExitFailure;
    std::vector<std::string> stored;
    if (operation != "set") {
      // A list the service does not read at all is not built on: what the
      // administrator sees of it would not be what the service watches.
      const ctl::ParameterView view = HostsView(values);
      if (view.unread) {
        return ctl::ReportProblem("the stored list is not read by the service (" +
                                  view.warnings.front() +
                                  "); hosts set writes a new one. Nothing stored");
      }
      if (view.set) stored = ctl::HostEntries(values[0].data);
    }
    std::string problem;
    if (!Change(operation, stored, hosts, &list, &problem)) {
      return ctl::ReportProblem(problem + "; the list is left as it was");
    }
    const ctl::StoredValue read = values[0];
    values[0].status = ERROR_SUCCESS;
    values[0].type = REG_MULTI_SZ;
    values[0].data = ctl::HostListBytes(list);
    bool changed = false;
    int failed = ctl::StoreParameter("Hosts", values[0].type, values[0].data, &read, &changed);
    if (failed != 0) return failed;
    if (!changed) break;
    if (attempt == kAttempts) {
      return ctl::ReportProblem("the list changed under each of " + std::to_string(kAttempts) +
                                " attempts to change it; nothing stored");
    }
  }
  Warn(HostsView(values));
  printf("Hosts (%zu):", list.size());
  for (const std::string& h : list) printf(" %s", ctl::EscapeOneLine(h).c_str());
  printf("\n");
  return ctl::RefreshService(state);
}

}  // namespace

namespace ctl {
const Command kHostsCommand = {"hosts", kHostsUsage, Hosts};
}  // namespace ctl
