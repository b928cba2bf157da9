// linewdctl's entry: finds the subcommand by its first word.
#include <cstdio>
#include <cstring>
#include <vector>

#include "ctl.h"

namespace ctl {
namespace {

std::vector<Command>& Table() {
  static std::vector<Command>* table = new std::vector<Command>;
  return *table;
}

int Usage(FILE* out) {
  fprintf(out, "Usage: linewdctl COMMAND ...\n");
  for (const Command& c : Table()) fputs(c.usage, out);
  return out == stdout ? 0 : 87;  // ERROR_INVALID_PARAMETER
}

}  // namespace

void RegisterCommand(const Command& command) { Table().push_back(command); }

int ReportError(DWORD code) {
  char* text = nullptr;
  if (FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0,
                     reinterpret_cast<LPSTR>(&text), 0, nullptr) != 0) {
    fprintf(stderr, "linewdctl: %s", text);
    LocalFree(text);
  } else {
    fprintf(stderr, "linewdctl: error %lu\n", static_cast<unsigned long>(code));
  }
  return static_cast<int>(code);
}

}  // namespace ctl

int main(int argc, char** argv) {
  if (argc < 2) return ctl::Usage(stderr);
  if (strcmp(argv[1], "help") == 0 || strcmp(argv[1], "--help") == 0) return ctl::Usage(stdout);
  for (const ctl::Command& c : ctl::Table()) {
    if (strcmp(c.word, argv[1]) == 0) return c.run(argc - 1, argv + 1);
  }
  fprintf(stderr, "linewdctl: unknown command '%s'\n", argv[1]);
  return ctl::Usage(stderr);
}
