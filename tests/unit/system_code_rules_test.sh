#!/bin/sh
# The boundary check on small source trees of its own: a clean tree passes,
# and each way across the boundary is reported.
# Usage: system_code_rules_test.sh CHECK  (the path of system_code_rules.sh)
set -u
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A tree that keeps every rule: system files that include their own
# headers (by the src/ path and beside themselves), win32.h and the
# standard library; a tool that includes win32.h and its own header.
clean_tree() {
  rm -rf "$work/t"
  mkdir -p "$work/t/src/app" "$work/t/src/config" "$work/t/src/platform/posix/net" "$work/t/tools/ctl"
  printf '#pragma once\n' >"$work/t/src/platform/win32.h"
  printf '#pragma once\n' >"$work/t/src/platform/posix/layer.h"
  printf '#pragma once\n' >"$work/t/src/platform/posix/net/icmp_match.h"
  printf '#pragma once\n' >"$work/t/src/config/text.h"
  printf '#pragma once\n' >"$work/t/src/app/fatal.h"
  printf '#include <cstdio>\n#include "config/text.h"\n#include "fatal.h"\n#include "platform/win32.h"\n' \
    >"$work/t/src/app/main.cpp"
  printf '#pragma once\n' >"$work/t/tools/ctl/ctl.h"
  printf '#include <sys/stat.h>\n#include "ctl.h"\n#include "platform/win32.h"\n' >"$work/t/tools/ctl/main.cpp"
}

# case NAME EXPECTED FILE LINE: the clean tree with LINE added to FILE;
# EXPECTED is pass or fail.
failures=0
case_() {
  name=$1 expected=$2 file=$3 line=$4
  clean_tree
  [ -n "$file" ] && printf '%s\n' "$line" >>"$work/t/$file"
  if sh "$check" "$work/t" >"$work/out" 2>&1; then got=pass; else got=fail; fi
  if [ "$got" != "$expected" ]; then
    echo "$name: expected $expected, got $got"
    cat "$work/out"
    failures=$((failures + 1))
  fi
}

case_ "clean tree" pass "" ""
case_ "system: POSIX header" fail src/app/main.cpp '#include <unistd.h>'
case_ "system: layer header in quotes" fail src/app/main.cpp '#include "platform/posix/layer.h"'
case_ "system: layer header by a relative path" fail src/app/main.cpp '#include "../platform/posix/net/icmp_match.h"'
case_ "system: layer header, blanks after the hash" fail src/config/text.h '#  include "platform/posix/layer.h"'
case_ "system: layer header in angle brackets" fail src/app/main.cpp '#include <platform/posix/layer.h>'
case_ "system: a quoted header that is no project header" fail src/app/main.cpp '#include "stdio.h"'
case_ "system: a computed include" fail src/app/main.cpp '#include LAYER_HEADER'
case_ "system: tests _WIN32" fail src/app/main.cpp '#ifdef _WIN32'
case_ "system: another system folder's header" pass src/config/text.h '#include "app/fatal.h"'
case_ "tools: layer header in quotes" fail tools/ctl/main.cpp '#include "platform/posix/layer.h"'
case_ "tools: layer header in angle brackets" fail tools/ctl/main.cpp '#include <platform/posix/net/icmp_match.h>'
case_ "tools: layer header by its bare name" fail tools/ctl/main.cpp '#include "icmp_match.h"'
case_ "tools: layer header by a relative path" fail tools/ctl/ctl.h '#include "../../src/platform/posix/layer.h"'
case_ "tools: a system header" pass tools/ctl/main.cpp '#include "config/text.h"'

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "every case as expected"
