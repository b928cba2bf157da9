// linewdctl's entry: finds the subcommand by its first word.
#include <pwd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/product.h"
#include "core/ctl.h"
#include "platform/machine_root_name.h"

namespace ctl {
namespace {

std::vector<Command>& Table() {
  static std::vector<Command>* table = new std::vector<Command>;
  return *table;
}

std::string& Context() {
  static std::string* context = new std::string;
  return *context;
}

int Usage(FILE* out) {
  fprintf(out, "Usage: linewdctl COMMAND ...\n");
  fprintf(out, "  linewdctl --version               print the version\n");
  for (const Command& c : Table()) fputs(c.usage, out);
  return out == stdout ? 0 : 87;  // ERROR_INVALID_PARAMETER
}

// The command's words up to its first option (a word that starts with '-'
// or '/', as reg.exe's do), at most three of them.
std::string DefaultContext(int argc, char** argv) {
  std::string words;
  for (int i = 1; i < argc && i <= 3; ++i) {
    if (argv[i][0] == '-' || argv[i][0] == '/') break;
    if (!words.empty()) words += ' ';
    words += argv[i];
  }
  return words;
}

// Who owns the machine root, and what to do about it, for a refused access:
// the layer refuses a root that another user made, and a user other than
// root cannot read the system's own.
void ExplainAccess() {
  // The name alone: explaining a refusal must not make the root.
  std::string root;
  unsigned long uid = 0;
  if (lw::MachineRootOwner(&root, &uid) != ERROR_SUCCESS) return;
  struct passwd* owner = getpwuid(static_cast<uid_t>(uid));
  fprintf(stderr,
          "linewdctl: the machine root %s belongs to %s (uid %lu); run as root, or set "
          "LINEWARDEN_ROOT to a folder of your own\n",
          root.c_str(), owner != nullptr ? owner->pw_name : "an unknown user",
          uid);
}

}  // namespace

void RegisterCommand(const Command& command) { Table().push_back(command); }

void SetErrorContext(const std::string& context) { Context() = context; }

const std::string& ErrorContext() { return Context(); }

int ReportProblem(const std::string& text) {
  if (Context().empty()) {
    fprintf(stderr, "linewdctl: %s\n", text.c_str());
  } else {
    fprintf(stderr, "linewdctl: %s: %s\n", Context().c_str(), text.c_str());
  }
  return kExitFailure;
}

int ReportError(DWORD code) {
  std::string message;
  char* text = nullptr;
  if (FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0,
                     reinterpret_cast<LPSTR>(&text), 0, nullptr) != 0) {
    message = text;
    LocalFree(text);
    // The system's texts end in CR LF, for the Windows console.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
      message.pop_back();
    }
    message += " (" + std::to_string(code) + ")";
  } else {
    message = "error " + std::to_string(code);
  }
  ReportProblem(message);
  if (code == ERROR_ACCESS_DENIED) ExplainAccess();
  return kExitFailure;
}

}  // namespace ctl

int main(int argc, char** argv) {
  if (argc < 2) return ctl::Usage(stderr);
  if (strcmp(argv[1], "help") == 0 || strcmp(argv[1], "--help") == 0) return ctl::Usage(stdout);
  if (strcmp(argv[1], "--version") == 0 && argc == 2) {
    printf("linewdctl (%s) %s\n", serviceName, buildString);
    return 0;
  }
  for (const ctl::Command& c : ctl::Table()) {
    if (strcmp(c.word, argv[1]) == 0) {
      ctl::SetErrorContext(ctl::DefaultContext(argc, argv));
      return c.run(argc - 1, argv + 1);
    }
  }
  fprintf(stderr, "linewdctl: unknown command '%s'\n", argv[1]);
  return ctl::Usage(stderr);
}
