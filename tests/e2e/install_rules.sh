#!/usr/bin/env bash
# cmake --install of a build: linewd, linewdctl and the boot unit land where
# a Linux system looks for them, and the unit runs `linewdctl sc boot` from
# where linewdctl is installed.
# Usage: install_rules.sh BUILD_DIR UNIT_DIR EXPECTED_LINEWDCTL
set -euo pipefail
build=$1 unitdir=$2 linewdctl=$3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage" cmake --install "$build" >/dev/null

fail=0
for f in "$linewdctl" "$(dirname "$linewdctl")/linewd"; do
  if [ ! -x "$stage$f" ]; then
    echo "not installed as an executable: $f"
    fail=1
  fi
done
unit="$stage$unitdir/linewarden.service"
if [ ! -f "$unit" ]; then
  echo "unit not installed: $unitdir/linewarden.service"
  exit 1
fi
exec_line=$(grep '^ExecStart=' "$unit")
if [ "$exec_line" != "ExecStart=$linewdctl sc boot" ]; then
  echo "unexpected $exec_line"
  fail=1
fi
if ! grep -qx 'WantedBy=multi-user.target' "$unit"; then
  echo "the unit is not wanted at boot"
  fail=1
fi
# The staged programs run: the version text comes from the installed linewd.
if ! "$stage$(dirname "$linewdctl")/linewd" version | grep -q '^Linewarden 1.0 for Windows NT$'; then
  echo "the installed linewd does not run"
  fail=1
fi
exit $fail
