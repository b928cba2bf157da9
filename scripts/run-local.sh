#!/usr/bin/env bash
# make run: the watchdog installed into a machine root inside the build
# folder (nothing of the system is touched), watching $HOSTS (loopback by
# default), its events shown as they come. Ctrl-C stops and removes it.
# BUILD_DIR: the build folder (default build/ of the source tree);
# MACHINE_ROOT: the machine root, made afresh (default machine/ in it).
set -uo pipefail

cd "$(dirname "$0")/.."
build=$(realpath -m "${BUILD_DIR:-build}")
linewd="$build/src/linewd"
linewdctl="$build/tools/linewdctl/linewdctl"
export LINEWARDEN_ROOT="${MACHINE_ROOT:-$build/machine}"
hosts=${HOSTS:-127.0.0.1 localhost}

# Stops and removes the service when the machine root holds one, so that a
# run that never got as far as installing it ends without a fatal error.
remove_if_installed() {
  if "$linewdctl" sc query Linewarden >/dev/null 2>&1; then
    "$linewd" remove
  fi
}

# Every run starts on a fresh machine root, so that the events shown are this
# run's own. A service left running by an earlier run that did not end
# cleanly is removed first.
if [ -d "$LINEWARDEN_ROOT" ]; then
  remove_if_installed >/dev/null
  rm -rf "$LINEWARDEN_ROOT"
fi

# Ctrl-C reaches the whole foreground group: with the output piped
# (`make run 2>&1 | tee log`) the reader is gone by now, and a write into
# its pipe would end the script, or linewd in the middle of its removal,
# by SIGPIPE. Ignored, the signal becomes a failed write (linewd inherits
# that across exec), and the removal runs to its end whoever reads.
removed=0
cleanup() {
  [ "$removed" -eq 1 ] && return
  removed=1
  trap '' PIPE
  echo
  remove_if_installed
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "Machine root: $LINEWARDEN_ROOT"
"$linewd" install || exit $?

# The service reads its parameters while it starts; the host list is set
# once it runs, so that the "REFRESH" below is the load that reports them.
for _ in $(seq 300); do
  "$linewdctl" sc query Linewarden 2>/dev/null | grep -q 'STATE *: *4 ' && break
  sleep 0.1
done

# The host list, which linewdctl sends the service to read (REFRESH).
read -r -a list <<<"$hosts"
"$linewdctl" hosts set "${list[@]}" >/dev/null || exit $?
echo "Watching: ${list[*]}  (Ctrl-C stops and removes the service)"
echo

"$linewdctl" events --follow --source Linewarden
