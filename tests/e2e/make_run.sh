#!/usr/bin/env bash
# `make run`'s script on a machine root of its own: it installs the service,
# the first successes of 127.0.0.1 and localhost come as events, and an
# interrupt, as Ctrl-C sends it to the whole foreground group, stops and
# removes the service. Exit 77 (skipped) for a user without an ICMP socket.
# Usage: make_run.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source=$1 build=$2
linewdctl="$build/tools/linewdctl/linewdctl"
work=$(mktemp -d)
root="$work/machine"
pid=
cleanup() {
  # The script's whole group, should any of it outlive the interrupt.
  [ -n "$pid" ] && kill -KILL -- "-$pid" 2>/dev/null
  # A service left running by a failure, found by its lock in the root.
  if [ -f "$root/run/linewarden.lock" ]; then
    kill -KILL "$(cat "$root/run/linewarden.lock")" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if ! LINEWARDEN_ROOT="$work/probe" "$linewdctl" probe 127.0.0.1 >/dev/null; then
  echo "no ICMP echo from 127.0.0.1 for this user (net.ipv4.ping_group_range, or root); skipped"
  exit 77
fi

out="$work/out"
# A group of its own, so that the interrupt reaches the script and the
# event follower it waits on, as Ctrl-C does; SIGINT taken as at a terminal,
# not ignored as a background job of a script would have it.
BUILD_DIR="$build" MACHINE_ROOT="$root" \
  env --default-signal=INT setsid "$source/scripts/run-local.sh" >"$out" 2>&1 &
pid=$!

successes() { grep -c ' successful\.  Round-trip time was' "$out"; }
for _ in $(seq 300); do
  [ "$(successes)" -ge 2 ] && break
  sleep 0.1
done

fail=0
for sentence in "ICMP connection to 127.0.0.1 successful." \
                "ICMP connection to 127.0.0.1 (localhost) successful."; do
  if ! grep -qF "  $sentence" "$out"; then
    echo "no event: $sentence"
    fail=1
  fi
done
if ! grep -qx 'Linewarden service started.' "$out"; then
  echo "the service was not installed and started"
  fail=1
fi

kill -INT -- "-$pid"
for _ in $(seq 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "the script did not end on the interrupt"
  fail=1
fi
if ! grep -qx 'Linewarden service removed.' "$out"; then
  echo "the service was not removed"
  fail=1
fi
if LINEWARDEN_ROOT="$root" "$linewdctl" sc query Linewarden >/dev/null 2>&1; then
  echo "the service is still installed"
  fail=1
fi
if [ "$fail" -ne 0 ]; then
  echo "--- output:"
  cat "$out"
fi
exit $fail
