#!/usr/bin/env bash
# make run: the watchdog installed into a machine root inside the build
# folder (nothing of the system is touched), watching $HOSTS (loopback by
# default), its events shown as they come. Ctrl-C stops and removes it.
set -uo pipefail

cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
linewd="$PWD/$build/src/linewd"
linewdctl="$PWD/$build/tools/linewdctl/linewdctl"
export LINEWARDEN_ROOT="$PWD/$build/machine"
hosts=${HOSTS:-127.0.0.1 localhost}
parameters='HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\Linewarden\Parameters'

# A service left installed by an earlier run that did not end cleanly goes
# first, so that this run starts from the defaults.
if "$linewdctl" sc query Linewarden >/dev/null 2>&1; then
  "$linewd" remove >/dev/null
fi

removed=0
cleanup() {
  [ "$removed" -eq 1 ] && return
  removed=1
  echo
  "$linewd" remove
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "Machine root: $LINEWARDEN_ROOT"
"$linewd" install || exit $?

# The host list as the configuration applet would write it, then the
# command that makes the service read it.
read -r -a list <<<"$hosts"
"$linewdctl" reg add "$parameters" Hosts REG_MULTI_SZ "${list[@]}" >/dev/null || exit $?
"$linewdctl" send REFRESH || exit $?
echo "Watching: ${list[*]}  (Ctrl-C stops and removes the service)"
echo

"$linewdctl" events --follow --source Linewarden
