// linewdctl's entry: finds the command by its first word.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands/commands.h"
#include "config/product.h"
#include "core/errors.h"

namespace ctl {
namespace {

// The whole usage: the tool's own line, then each command's part of the
// table, in its order.
int Usage(FILE* out) {
  fprintf(out, "Usage: linewdctl COMMAND ...\n");
  fprintf(out, "  linewdctl --version               print the version\n");
  for (size_t i = 0; i < kCommandCount; ++i) fputs(kCommands[i]->usage, out);
  return out == stdout ? 0 : kExitUsage;
}

// A first word, or the word after help, that names no command: the
// problem, then the whole usage, on standard error.
int UnknownCommand(const std::string& problem) {
  fprintf(stderr, "linewdctl: %s\n", problem.c_str());
  return Usage(stderr);
}

const Command* FindCommand(const char* word) {
  for (size_t i = 0; i < kCommandCount; ++i) {
    if (strcmp(kCommands[i]->word, word) == 0) return kCommands[i];
  }
  return nullptr;
}

// help (or --help) alone: the whole usage; help WORD: the command's own
// part of it, in the form that its refusals show it.
int Help(int argc, char** argv) {
  if (argc == 1) return Usage(stdout);
  const Command* c = FindCommand(argv[1]);
  if (c == nullptr) return UnknownCommand(UnknownWord("help", argv[1]));
  if (argc > 2) return ReportUsage(UnknownWord(std::string("help ") + argv[1], argv[2]), c->usage);
  printf("Usage:\n%s", c->usage);
  return 0;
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
  if (strcmp(argv[1], "help") == 0 || strcmp(argv[1], "--help") == 0) {
    return ctl::Help(argc - 1, argv + 1);
  }
  if (strcmp(argv[1], "--version") == 0 && argc == 2) {
    printf("linewdctl (%s) %s\n", serviceName, buildString);
    return 0;
  }
  const ctl::Command* c = ctl::FindCommand(argv[1]);
  if (c == nullptr) return ctl::UnknownCommand(std::string("unknown command '") + argv[1] + "'");
  ctl::SetErrorContext(ctl::DefaultContext(argc, argv));
  return c->run(argc - 1, argv + 1);
}
