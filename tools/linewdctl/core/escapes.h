// The escapes of a stored text (an event's, a registry value's, a key's
// name) for where linewdctl shows it: a terminal, and JSON. All read the
// bytes as UTF-8 and never let a byte through that could break what they
// stand in.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_CORE_ESCAPES_H
#define LINEWARDEN_TOOLS_LINEWDCTL_CORE_ESCAPES_H

#include <string>

namespace ctl {

// The text with every control character other than CR and LF shown as
// \xNN (C0 controls, DEL, and the C1 controls U+0080..U+009F as their two
// UTF-8 bytes), so that a text from the log cannot retitle, recolour or
// otherwise drive a terminal. A backslash stays as it is.
std::string EscapeControls(const std::string& text);

// The text as EscapeControls shows it, and CR and LF as \x0d and \x0a too:
// for a text whose line ends are not line structure (a host entry, a
// registry value, a name), shown on one line of its own or in a column.
std::string EscapeOneLine(const std::string& text);

// The text as a JSON string with its quotes: control characters as \n, \t,
// \u001b and the like, and every byte that is not part of valid UTF-8 as
// U+FFFD, so that the line is always valid JSON.
std::string JsonString(const std::string& text);

// The length of the valid UTF-8 sequence at text[i], or 0 when the bytes
// there are not one (a stray continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF or a cut sequence).
size_t Utf8Length(const std::string& text, size_t i);

}  // namespace ctl

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_CORE_ESCAPES_H
