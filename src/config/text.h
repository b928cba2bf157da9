// The bounded append with which the system's texts are built in their fixed
// buffers.
#ifndef LINEWARDEN_CONFIG_TEXT_H
#define LINEWARDEN_CONFIG_TEXT_H

#include <stddef.h>
#include <stdio.h>
#include <string.h>

// Appends `text` to the NUL-terminated text in `dest`, a buffer of `size`
// bytes, as much of it as fits: never writes past the buffer, and the
// result is always terminated.
inline void AppendText(char* dest, size_t size, const char* text) {
  size_t used = strlen(dest);
  if (used + 1 >= size) return;
  snprintf(dest + used, size - used, "%s", text);
}

#endif  // LINEWARDEN_CONFIG_TEXT_H
