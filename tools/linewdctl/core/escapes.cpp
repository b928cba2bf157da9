// The escapes for a terminal and for JSON; see escapes.h.
#include "core/escapes.h"

#include <cstdio>
#include <string>

namespace ctl {
namespace {

// The unsigned type keeps %02x at two digits: 0x1b gives \x1b, four characters and a NUL, which
// fit the buffer.
void AppendHex(std::string* out, unsigned char c) {
  char hex[8];
  snprintf(hex, sizeof hex, "\\x%02x", c);
  *out += hex;
}

}  // namespace

// i must lie inside the text. The lead byte sets the length, the lowest code point allowed at that
// length and the first payload bits; each continuation byte then adds six more. E2 82 AC goes from
// 0x02 through 0x82 to 0x20AC, so the result is 3.
size_t Utf8Length(const std::string& text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  size_t n;
  unsigned lowest;
  unsigned point;
  if (c < 0x80) return 1;
  // C0 and C1 are no leads here, since they could start nothing but overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, lowest = 0x80, point = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, lowest = 0x800, point = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, lowest = 0x10000, point = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(text[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    point = (point << 6) | (d & 0x3F);
  }
  // The right shape is not enough: E0 80 80 has it, but gives 0, below the 0x800 that three bytes
  // start at.
  if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return n;
}

namespace {

// Each control character as \xNN, CR and LF as they are where
// `keepLineEnds`.
std::string Escape(const std::string& text, bool keepLineEnds) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (keepLineEnds && (c == '\r' || c == '\n')) {
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      AppendHex(&out, c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C2 9B becomes \xc2\x9b. The ++i below takes the second byte along, so that the loop does
      // not meet it again.
      AppendHex(&out, c);
      AppendHex(&out, static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string EscapeControls(const std::string& text) { return Escape(text, true); }

std::string EscapeOneLine(const std::string& text) { return Escape(text, false); }

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = Utf8Length(text, i);
    if (n == 0) {
      // One byte is passed over, not a whole sequence: the surrogate ED A0 80 gives three U+FFFD,
      // and a good character right after a bad byte is kept.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace ctl
