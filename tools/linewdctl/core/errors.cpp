// How linewdctl tells a failure (errors.h).
#include "core/errors.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/machine_root_name.h"

namespace ctl {
namespace {

std::string& Context() {
  static std::string* context = new std::string;
  return *context;
}

// Who owns the machine root, and what to do about it, for a refused access:
// the layer refuses a root that another user made, and a user other than
// root cannot read the system's own. Root is refused only what another
// user could have changed, which the layer's own line has named: root is
// told to make its root its own, never to run as root; for a root that is
// root's already, that line says all there is.
void ExplainAccess() {
  // The name alone: explaining a refusal must not make the root.
  std::string root;
  unsigned long uid = 0;
  if (lw::MachineRootOwner(&root, &uid) != ERROR_SUCCESS) return;
  if (geteuid() == 0 && uid == 0) return;
  struct passwd* owner = getpwuid(static_cast<uid_t>(uid));
  const char* name = owner != nullptr ? owner->pw_name : "an unknown user";
  if (geteuid() == 0) {
    fprintf(stderr,
            "linewdctl: the machine root %s belongs to %s (uid %lu), whom root does not "
            "trust; make it root's alone (chown root: and chmod 0700), or set "
            "LINEWARDEN_ROOT to a folder of root's own\n",
            root.c_str(), name, uid);
    return;
  }
  fprintf(stderr,
          "linewdctl: the machine root %s belongs to %s (uid %lu); run as root, or set "
          "LINEWARDEN_ROOT to a folder of your own\n",
          root.c_str(), name, uid);
}

// Which root was looked for, and how to reach the system's, for a command
// that found none there: a user other than root has a root of their own by
// default, empty until a command that changes the machine makes it, and so
// learns nothing from "path not found" alone.
void ExplainMissingRoot() {
  std::string root;
  unsigned long uid = 0;
  if (lw::MachineRootOwner(&root, &uid) != ERROR_PATH_NOT_FOUND) return;
  if (getenv("LINEWARDEN_ROOT") != nullptr) {
    fprintf(stderr, "linewdctl: LINEWARDEN_ROOT names %s, where there is no machine root\n",
            root.c_str());
  } else if (geteuid() == 0) {
    fprintf(stderr, "linewdctl: %s, the system's machine root, does not exist: linewd install "
            "makes it\n", root.c_str());
  } else {
    fprintf(stderr,
            "linewdctl: %s, this user's own machine root, does not exist; the system's, %s, is "
            "root's: run the command as root (sudo linewdctl ...), or set LINEWARDEN_ROOT to the "
            "machine root to use\n",
            root.c_str(), lw::kSystemRootPath);
  }
}

}  // namespace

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

int ReportUsage(const std::string& problem, const char* usage) {
  if (!problem.empty()) fprintf(stderr, "linewdctl: %s\n", problem.c_str());
  fprintf(stderr, "Usage:\n%s", usage);
  return kExitUsage;
}

std::string UnknownWord(const std::string& command, const std::string& word) {
  return command + ": unknown word '" + word + "'";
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
  if (code == ERROR_PATH_NOT_FOUND) ExplainMissingRoot();
  return kExitFailure;
}

}  // namespace ctl
