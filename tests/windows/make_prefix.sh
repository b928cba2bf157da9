#!/bin/sh
# Creates the Wine prefix that the windows tests share, once per build
# folder; its first start takes Wine a while. Waits until Wine has written
# the prefix out and its server has ended, so that the tests begin on a
# finished prefix. Exit 77 (skipped) without Wine or without the Windows
# build that the prefix would serve, with the line that says which.
# Usage: make_prefix.sh PREFIX WINDOWS_EXE
set -eu
prefix="$1" exe="$2"
if [ ! -f "$exe" ]; then
  echo "skipped: no Windows build ($exe is missing; make windows builds it)"
  exit 77
fi
if ! command -v wineboot >/dev/null || ! command -v wineserver >/dev/null; then
  echo "skipped: no Wine (wineboot not found; make test installs it)"
  exit 77
fi
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  wineboot --init
fi
wineserver --wait
test -f "$prefix/system.reg"
