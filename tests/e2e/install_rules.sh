#!/usr/bin/env bash
# cmake --install of a build: linewd, linewdctl and the boot unit land where
# a Linux system looks for them, and the unit runs the supervisor
# `linewdctl scm` from where linewdctl is installed: under the configured
# prefix, and under another one given at install time (--prefix). Where
# systemd-analyze is there, the unit installed under a real prefix passes
# its verification.
# Usage: install_rules.sh BUILD_DIR PREFIX UNIT_DIR EXPECTED_LINEWDCTL
set -euo pipefail
build=$1 prefix=$2 unitdir=$3 linewdctl=$4
stages=$(mktemp -d)
trap 'rm -rf "$stages"' EXIT

fail=0

# Installs into a stage of its own (DESTDIR) with the further cmake --install
# arguments, and checks what lands there against the unit folder and the
# linewdctl path that the unit must name.
check() {
  local stage=$1 unitdir=$2 linewdctl=$3
  shift 3
  mkdir -p "$stage"
  DESTDIR="$stage" cmake --install "$build" "$@" >/dev/null
  for f in "$linewdctl" "$(dirname "$linewdctl")/linewd"; do
    if [ ! -x "$stage$f" ]; then
      echo "not installed as an executable: $f ($*)"
      fail=1
    fi
  done
  # The bash completion, where bash-completion looks below that prefix.
  local completion
  completion="$(dirname "$(dirname "$linewdctl")")/share/bash-completion/completions/linewdctl"
  if [ ! -f "$stage$completion" ] || ! grep -q '^complete -F _linewdctl linewdctl$' "$stage$completion"; then
    echo "no bash completion at $completion ($*)"
    fail=1
  fi
  local unit="$stage$unitdir/linewarden.service"
  if [ ! -f "$unit" ]; then
    echo "unit not installed: $unitdir/linewarden.service ($*)"
    fail=1
    return
  fi
  local exec_line
  exec_line=$(grep '^ExecStart=' "$unit")
  if [ "$exec_line" != "ExecStart=$linewdctl scm" ]; then
    echo "unexpected $exec_line ($*)"
    fail=1
  fi
  if ! grep -qx 'WantedBy=multi-user.target' "$unit"; then
    echo "the unit is not wanted at boot ($*)"
    fail=1
  fi
  # systemd sets the state folder's mode at every start: the machine root
  # must stay its owner's alone.
  if ! grep -qx 'StateDirectoryMode=0700' "$unit"; then
    echo "the unit does not keep the machine root private ($*)"
    fail=1
  fi
  # The metrics unit runs linewdctl from the same place, into
  # node_exporter's textfile folder.
  local metrics="$stage$unitdir/linewarden-metrics.service"
  exec_line=$(grep '^ExecStart=' "$metrics" 2>/dev/null || true)
  if [ "$exec_line" != "ExecStart=$linewdctl metrics --textfile /var/lib/prometheus/node-exporter --follow" ]; then
    echo "metrics unit: unexpected '$exec_line' ($*)"
    fail=1
  fi
  # The alert template runs linewdctl from the same place, and the example
  # mail and webhook programs it names are installed as programs.
  local alert="$stage$unitdir/linewarden-alert@.service"
  exec_line=$(grep '^ExecStart=' "$alert" 2>/dev/null || true)
  if [ "$exec_line" != "ExecStart=$linewdctl events --follow --service Linewarden --cursor /var/lib/linewarden-alert/%i.cursor --exec /etc/linewarden/alerts/%i" ]; then
    echo "alert unit: unexpected '$exec_line' ($*)"
    fail=1
  fi
  local example name
  for name in mail webhook; do
    example=$(sed -n "s|^#   install -D -m 0755 \\(.*\\) /etc/linewarden/alerts/$name\$|\\1|p" "$alert")
    if [ -z "$example" ] || [ ! -x "$stage$example" ]; then
      echo "alert unit names '$example' for $name, which is not an installed program ($*)"
      fail=1
    fi
  done
  # The staged programs run: the version text comes from the installed linewd.
  if ! "$stage$(dirname "$linewdctl")/linewd" version | grep -q '^Linewarden 1.0 for Windows NT$'; then
    echo "the installed linewd does not run ($*)"
    fail=1
  fi
}

# A path below the configured prefix, moved below another one; an absolute
# path outside the prefix stays where it is.
moved() {
  case $1 in
    "$prefix"/*) echo "$2/${1#"$prefix"/}" ;;
    *) echo "$1" ;;
  esac
}

# systemd checks the unit as it would load it, the program it names
# included, so the install goes to a prefix of its own without DESTDIR.
verify() {
  local prefix=$stages/verified
  cmake --install "$build" --prefix "$prefix" >/dev/null
  local unit
  unit=$(find "$prefix" -name linewarden.service)
  if ! grep -qx "ExecStart=$prefix/sbin/linewdctl scm" "$unit"; then
    echo "the unit under $prefix does not run its linewdctl scm"
    fail=1
  fi
  local metrics
  metrics=$(find "$prefix" -name linewarden-metrics.service)
  local out u
  for u in "$unit" "$metrics"; do
    if ! out=$(systemd-analyze verify "$u" 2>&1) || [ -n "$out" ]; then
      echo "systemd-analyze verify $(basename "$u"): $out"
      fail=1
    fi
  done
}

check "$stages/configured" "$unitdir" "$linewdctl"
if command -v systemd-analyze >/dev/null; then
  verify
else
  echo "systemd-analyze is not installed: the unit is not verified"
fi
other=/opt/linewarden-elsewhere
check "$stages/other" "$(moved "$unitdir" "$other")" "$(moved "$linewdctl" "$other")" \
  --prefix "$other"
exit $fail
