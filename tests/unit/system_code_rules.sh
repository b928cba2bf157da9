#!/bin/sh
# The boundary between the system's code, the Linux layer and the tools.
#
# The system's folders (src/app ... src/eventlog) reach the platform only
# through platform/win32.h: in angle brackets they include only the C and
# C++ standard library's headers (no POSIX header), in quotes only headers
# of the system's folders and platform/win32.h (no header of the layer),
# and they never test _WIN32 themselves.
#
# tools/ are clients of the layer: they include no header under
# src/platform/posix/, in either form, and ask the layer through Win32
# calls instead.
#
# Usage: system_code_rules.sh ROOT  (the source tree: ROOT/src, ROOT/tools)
set -eu
root=$1
src=$root/src
system_dirs='app service config monitor signals eventlog'
standard='^(assert|ctype|errno|float|inttypes|limits|math|stdarg|stdbool|stddef|stdint|stdio|stdlib|string|time|wchar)\.h$|^(algorithm|array|atomic|cassert|cctype|cerrno|climits|cmath|cstdarg|cstddef|cstdint|cstdio|cstdlib|cstring|ctime|limits|new|type_traits|utility)$'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
list=$work/includes

failures=0
fail() {
  echo "$1"
  failures=$((failures + 1))
}

# Every #include line of a file as "FORM PATH": FORM is < or " or ? (a
# computed include, whose header cannot be known here).
includes() {
  sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*\(.*\)$/\1/p' "$1" |
    while IFS= read -r rest; do
      case "$rest" in
        \<*) printf '< %s\n' "$(printf '%s' "$rest" | sed 's/^<\([^>]*\)>.*/\1/')" ;;
        \"*) printf '" %s\n' "$(printf '%s' "$rest" | sed 's/^"\([^"]*\)".*/\1/')" ;;
        *) printf '? %s\n' "$rest" ;;
      esac
    done
}

# The real path of FOLDER/PATH when that file exists, else nothing.
resolve() {
  if [ -f "$1/$2" ]; then realpath "$1/$2"; fi
}

layer=$(realpath "$src/platform/posix")
win32=$(realpath "$src/platform/win32.h")

# True when PATH, as the compiler could find it from a file in FOLDER
# (beside the file, below src/, or below any folder of the layer that a
# target might put on the include path), is a header of the layer.
is_layer_header() {
  folder=$1 path=$2
  for base in "$folder" "$src"; do
    found=$(resolve "$base" "$path")
    case "$found" in "$layer"/*) return 0 ;; esac
  done
  case "$path" in */platform/posix/* | platform/posix/*) return 0 ;; esac
  if [ -n "$(find "$layer" -type f -path "*/$path" 2>/dev/null | head -n 1)" ] &&
     [ -z "$(resolve "$folder" "$path")" ] && [ -z "$(resolve "$src" "$path")" ]; then
    return 0
  fi
  return 1
}

# True when PATH, quoted in a file in FOLDER, is a header of the system's
# folders or platform/win32.h.
is_system_header() {
  folder=$1 path=$2
  for base in "$folder" "$src"; do
    found=$(resolve "$base" "$path")
    [ -n "$found" ] || continue
    [ "$found" = "$win32" ] && return 0
    for dir in $system_dirs; do
      case "$found" in "$(realpath "$src/$dir")"/*) return 0 ;; esac
    done
  done
  return 1
}

for dir in $system_dirs; do
  [ -d "$src/$dir" ] || continue
  for file in $(find "$src/$dir" -type f \( -name '*.cpp' -o -name '*.h' \) | sort); do
    folder=$(dirname "$file")
    includes "$file" >"$list"
    while read -r form path; do
      case "$form" in
        '<')
          if ! printf '%s\n' "$path" | grep -Eq "$standard"; then
            fail "$file includes <$path>, which is no header of the standard library"
          fi
          ;;
        '"')
          if ! is_system_header "$folder" "$path"; then
            fail "$file includes \"$path\", which is neither a header of the system's folders nor platform/win32.h"
          fi
          ;;
        *) fail "$file has a computed #include $path" ;;
      esac
    done <"$list"
    if grep -nE '^[[:space:]]*#.*(^|[^A-Za-z0-9_])_WIN32([^A-Za-z0-9_]|$)' "$file"; then
      fail "$file tests _WIN32"
    fi
  done
done

if [ -d "$root/tools" ]; then
  for file in $(find "$root/tools" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) | sort); do
    folder=$(dirname "$file")
    includes "$file" >"$list"
    while read -r form path; do
      [ "$form" = '?' ] && continue
      if is_layer_header "$folder" "$path"; then
        fail "$file includes $path, a header of the Linux layer (the tools ask the layer through Win32 calls)"
      fi
    done <"$list"
  done
fi

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "the system's code includes only its own headers, platform/win32.h and the standard library, never tests _WIN32, and the tools include no header of the layer"
