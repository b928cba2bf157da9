// linewdctl's entry: finds the command by its first word.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands/commands.h"
#include "config/product.h"
#include "core/errors.h"

namespace ctl {
namespace {

int Usage(FILE* out) {
  fprintf(out, "Usage: linewdctl COMMAND ...\n");
  fprintf(out, "  linewdctl --version               print the version\n");
  for (size_t i = 0; i < kCommandCount; ++i) fputs(kCommands[i]->usage, out);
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

}  // namespace
}  // namespace ctl

int main(int argc, char** argv) {
  if (argc < 2) return ctl::Usage(stderr);
  if (strcmp(argv[1], "help") == 0 || strcmp(argv[1], "--help") == 0) return ctl::Usage(stdout);
  if (strcmp(argv[1], "--version") == 0 && argc == 2) {
    printf("linewdctl (%s) %s\n", serviceName, buildString);
    return 0;
  }
  for (size_t i = 0; i < ctl::kCommandCount; ++i) {
    const ctl::Command& c = *ctl::kCommands[i];
    if (strcmp(c.word, argv[1]) == 0) {
      ctl::SetErrorContext(ctl::DefaultContext(argc, argv));
      return c.run(argc - 1, argv + 1);
    }
  }
  fprintf(stderr, "linewdctl: unknown command '%s'\n", argv[1]);
  return ctl::Usage(stderr);
}
