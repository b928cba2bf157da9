// linewdctl config [set NAME VALUE]: the service's settings by name. Without
// words, each parameter as stored, as the service reads it, and its
// default; `set` stores a setting as the installer writes it (a REG_SZ of
// the text, without its NUL), says how the service will read it, with the
// warnings of `status` where it will clamp the value or pass it over, and
// sends the running service "REFRESH".
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "config/parameters.h"
#include "core/errors.h"
#include "core/parameter_store.h"
#include "core/status_view.h"

namespace {

const char kConfigUsage[] =
    "  linewdctl config                  each setting as stored, as the service reads it, and\n"
    "                                    its default\n"
    "  linewdctl config set NAME VALUE   store a setting (REG_SZ, as the installer writes it)\n"
    "                                    and send the running service REFRESH; NAME: Alarm,\n"
    "                                    ManualReset, LogSuccessMsgs (switches: True/False,\n"
    "                                    Yes/No, On/Off, T/F, Y/N, a number), RefreshDelay\n"
    "                                    (seconds, 1 to 3600), ICMPTimeOut (ms, 50 to 30000);\n"
    "                                    the hosts are set with linewdctl hosts\n";

int Usage(const std::string& problem) { return ctl::ReportUsage(problem, kConfigUsage); }

int Show() {
  ctl::StoredValue values[6];
  if (!ctl::ReadParameters(values)) return ctl::kExitFailure;
  std::vector<std::string> hosts;
  const std::vector<ctl::ParameterView> views = ctl::ViewParameters(values, &hosts);
  // What the service reads where nothing is stored.
  const ctl::StoredValue unset[6];
  const std::vector<ctl::ParameterView> defaults = ctl::ViewParameters(unset, &hosts);
  printf("Parameters of HKEY_LOCAL_MACHINE\\%s:\n", parameterKey);
  printf("  %-15s %-36s %-14s %s\n", "NAME", "STORED", "READ AS", "DEFAULT");
  for (size_t i = 0; i < views.size(); ++i) {
    const ctl::ParameterView& p = views[i];
    printf("  %-15s %-36s %-14s %s\n", p.name.c_str(), p.stored.c_str(), p.reads.c_str(),
           defaults[i].reads.c_str());
    for (const std::string& w : p.warnings) printf("      warning: %s\n", w.c_str());
  }
  return 0;
}

int Set(const char* given, const std::string& text) {
  size_t index = 0;
  for (size_t i = 1; i < 6; ++i) {
    if (strcasecmp(given, ctl::kParameterNames[i]) == 0) index = i;
  }
  if (strcasecmp(given, ctl::kParameterNames[0]) == 0) {
    return Usage("config set: the host list is set with linewdctl hosts add|remove|set");
  }
  if (index == 0) return Usage(std::string("config set: unknown setting '") + given + "'");
  const char* name = ctl::kParameterNames[index];
  ctl::SetErrorContext(std::string("config set ") + name);
  DWORD state = 0;
  if (!ctl::QueryServiceState(&state)) return ctl::kExitFailure;
  if (state == 0) return ctl::ReportError(ERROR_SERVICE_DOES_NOT_EXIST);
  ctl::StoredValue values[6];
  values[index].status = ERROR_SUCCESS;
  values[index].type = REG_SZ;
  values[index].data.assign(text.begin(), text.end());
  int failed = ctl::StoreParameter(name, REG_SZ, values[index].data);
  if (failed != 0) return failed;
  std::vector<std::string> hosts;
  const ctl::ParameterView p = ctl::ViewParameters(values, &hosts)[index];
  printf("%s: %s, read as %s\n", name, p.stored.c_str(), p.reads.c_str());
  for (const std::string& w : p.warnings) {
    fprintf(stderr, "linewdctl: warning: %s: %s\n", name, w.c_str());
  }
  return ctl::RefreshService(state);
}

int Config(int argc, char** argv) {
  ctl::SetErrorContext("config");
  if (argc == 1) return Show();
  if (strcmp(argv[1], "set") != 0) return Usage(ctl::UnknownWord("config", argv[1]));
  if (argc != 4) return Usage("config set: give NAME and VALUE");
  return Set(argv[2], argv[3]);
}

}  // namespace

namespace ctl {
const Command kConfigCommand = {"config", kConfigUsage, Config};
}  // namespace ctl
