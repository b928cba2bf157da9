#!/bin/sh
# Creates the Wine prefix that the windows tests share, once per build
# folder; its first start takes Wine a while. Waits until Wine has written
# the prefix out and its server has ended, so that the tests begin on a
# finished prefix.
set -eu
prefix="$1"
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  wineboot --init
fi
wineserver --wait
test -f "$prefix/system.reg"
