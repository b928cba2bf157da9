#!/bin/sh
# The system's code reaches the platform only through platform/win32.h: of
# the headers in angle brackets it includes only the C and C++ standard
# library's (no POSIX header), and it never tests _WIN32 itself.
# Usage: system_code_rules.sh SOURCE_DIR  (the folder that holds app/ ... eventlog/)
set -eu
src=$1
standard='^(assert|ctype|errno|float|inttypes|limits|math|stdarg|stdbool|stddef|stdint|stdio|stdlib|string|time|wchar)\.h$|^(algorithm|array|atomic|cassert|cctype|cerrno|climits|cmath|cstdarg|cstddef|cstdint|cstdio|cstdlib|cstring|ctime|limits|new|type_traits|utility)$'
failures=0
for dir in app service config monitor signals eventlog; do
  for file in $(find "$src/$dir" -type f \( -name '*.cpp' -o -name '*.h' \) | sort); do
    for header in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/\1/p' "$file"); do
      if ! printf '%s\n' "$header" | grep -Eq "$standard"; then
        echo "$file includes <$header>, which is no header of the standard library"
        failures=$((failures + 1))
      fi
    done
    if grep -nE '^[[:space:]]*#.*(^|[^A-Za-z0-9_])_WIN32([^A-Za-z0-9_]|$)' "$file"; then
      echo "$file tests _WIN32"
      failures=$((failures + 1))
    fi
  done
done
if [ "$failures" -ne 0 ]; then exit 1; fi
echo "the system's code includes only standard headers and never tests _WIN32"
