#!/usr/bin/env bash
# `make run`'s script on a machine root of its own: it installs the service,
# the first successes of 127.0.0.1 and localhost come as events, and an
# interrupt, as Ctrl-C sends it to the whole foreground group, stops and
# removes the service: with the output in a file, and piped to tee
# (`make run 2>&1 | tee log`), which the interrupt ends too, so that the
# cleanup writes into a pipe that nobody reads.
# Exit 77 (skipped) for a user without an ICMP socket.
# Usage: make_run.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source=$1 build=$2
linewdctl="$build/tools/linewdctl/linewdctl"
# shellcheck source=../support/wait_for.sh
source "$source/tests/support/wait_for.sh"
work=$(mktemp -d)
pid=
root=
cleanup() {
  # The case's whole group, should any of it outlive the interrupt.
  [ -n "$pid" ] && kill -KILL -- "-$pid" 2>/dev/null
  # A service left running by a failure, found by its lock in the root.
  if [ -n "$root" ] && [ -f "$root/run/linewarden.lock" ]; then
    kill -KILL "$(cat "$root/run/linewarden.lock")" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if ! LINEWARDEN_ROOT="$work/probe" "$linewdctl" probe 127.0.0.1 >/dev/null; then
  echo "no ICMP echo from 127.0.0.1 for this user (net.ipv4.ping_group_range, or root); skipped"
  exit 77
fi

fail=0

# One run of the script, its output going the way CASE says ("file", or
# "tee" into the file), interrupted once both hosts have answered.
run_case() {
  local case=$1
  root="$work/$case/machine"
  local out="$work/$case/out"
  mkdir -p "$work/$case"
  : >"$out"
  # A group of its own, so that the interrupt reaches the script, the event
  # follower it waits on and tee, as Ctrl-C does; SIGINT taken as at a
  # terminal, not ignored as a background job of a script would have it.
  if [ "$case" = file ]; then
    BUILD_DIR="$build" MACHINE_ROOT="$root" \
      env --default-signal=INT setsid "$source/scripts/run-local.sh" >"$out" 2>&1 &
  else
    BUILD_DIR="$build" MACHINE_ROOT="$root" script="$source/scripts/run-local.sh" out="$out" \
      env --default-signal=INT setsid bash -c '"$script" 2>&1 | tee "$out" >/dev/null' &
  fi
  pid=$!

  two_successes() { [ "$(grep -c ' successful\.  Round-trip time was' "$out")" -ge 2 ]; }
  wait_for 30 two_successes

  for sentence in "ICMP connection to 127.0.0.1 successful." \
                  "ICMP connection to 127.0.0.1 (localhost) successful."; do
    if ! grep -qF "  $sentence" "$out"; then
      echo "$case: no event: $sentence"
      fail=1
    fi
  done
  if ! grep -qx 'Linewarden service started.' "$out"; then
    echo "$case: the service was not installed and started"
    fail=1
  fi
  local service
  service=$(cat "$root/run/linewarden.lock" 2>/dev/null)

  kill -INT -- "-$pid"
  # The whole group has ended: the script, its cleanup and tee.
  group_ended() { ! kill -0 -- "-$pid" 2>/dev/null; }
  if ! wait_for 30 group_ended; then
    echo "$case: the script did not end on the interrupt"
    fail=1
  fi
  # With tee gone, the file holds only what came before the interrupt.
  if [ "$case" = file ] && ! grep -qx 'Linewarden service removed.' "$out"; then
    echo "$case: the service was not removed"
    fail=1
  fi
  if LINEWARDEN_ROOT="$root" "$linewdctl" sc query Linewarden >/dev/null 2>&1; then
    echo "$case: the service is still installed"
    fail=1
  fi
  # The process ends a moment after it reported that it stopped.
  alive() { [ -n "$service" ] && ! grep -qs '^[^ ]* ([^)]*) Z' "/proc/$service/stat" &&
            kill -0 "$service" 2>/dev/null; }
  not_alive() { ! alive; }
  if ! wait_for 30 not_alive; then
    echo "$case: the service process $service still runs"
    fail=1
  fi
  if [ "$fail" -ne 0 ]; then
    echo "--- $case output:"
    cat "$out"
  fi
}

run_case file
run_case tee
exit $fail
