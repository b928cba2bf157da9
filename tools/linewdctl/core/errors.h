// How linewdctl tells a failure: one line on standard error that names the
// command, what went wrong and its Win32 code, and an exit status of 1.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_CORE_ERRORS_H
#define LINEWARDEN_TOOLS_LINEWDCTL_CORE_ERRORS_H

#include <string>

#include "platform/win32.h"

namespace ctl {

// The exit status of a command that failed. The Win32 code is in the
// message: its low 8 bits, which are all that reach the shell, would say
// nothing (1062 would read as 38).
const int kExitFailure = 1;

// The words that an error message names as what failed: by default the
// command's words up to its first option, at most three ("sc stop
// Linewarden", "reg query HKLM\\Software", "events"). A command sets its
// own where those would mislead.
void SetErrorContext(const std::string& context);
const std::string& ErrorContext();

// Prints "linewdctl: CONTEXT: TEXT (CODE)" and a line feed on standard
// error, TEXT being the system's text for the Win32 code without its line
// end; a refused access also names the machine root, its owner and how to
// go on. Returns kExitFailure.
int ReportError(DWORD code);

// Prints "linewdctl: CONTEXT: TEXT" and a line feed on standard error for a
// failure that has no Win32 code. Returns kExitFailure.
int ReportProblem(const std::string& text);

// The exit status of words that a command does not take, as Windows' own
// tools give it: ERROR_INVALID_PARAMETER.
const int kExitUsage = 87;

// Words that a command does not take: "linewdctl: PROBLEM" (where there is
// one: which word was not understood, or what is missing), then "Usage:"
// and the command's usage lines, on standard error. Returns kExitUsage.
int ReportUsage(const std::string& problem, const char* usage);

// The problem of a word that was not understood, after the words that were:
// "sc: unknown word 'qeury'".
std::string UnknownWord(const std::string& command, const std::string& word);

}  // namespace ctl

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_CORE_ERRORS_H
