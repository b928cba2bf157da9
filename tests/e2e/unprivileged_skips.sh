#!/usr/bin/env bash
# The test programs whose tests need root or an ICMP socket, run as a user
# who has neither: a throwaway system user, in a network namespace of the
# test's own whose net.ipv4.ping_group_range admits no group. Each program
# must pass, and each test that needs what the user lacks must be reported
# skipped with a line that says why; none may fail. This is `make test` as
# a user who is not root on a default Debian kernel. Needs root (to make the
# user and the namespace); exit 77 (skipped) otherwise.
# Usage: unprivileged_skips.sh DESCRIPTOR_TEST ICMP_TEST CTL_PROBE_TEST
#                              E2E_ADMIN_TEST PROBE_NET_TEST WINDOWS_ADMIN_TEST
#                              E2E_FLEET_TEST
set -uo pipefail
descriptor=$1 icmp=$2 ctlprobe=$3 admin=$4 net=$5 windows=$6 fleet=$7

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root to make a throwaway user and a network namespace"
  exit 77
fi

user="lwskip$$"
ns="lwskip$$"
work=$(mktemp -d)
chmod 0711 "$work"
cleanup() {
  ip netns del "$ns" 2>/dev/null
  rm -rf "/etc/netns/$ns"
  if id -u "$user" >/dev/null 2>&1; then userdel "$user"; fi
  rm -rf "$work"
}
trap cleanup EXIT

useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
  --user-group "$user" || { echo "useradd failed"; exit 1; }
ip netns add "$ns" || { echo "ip netns add failed"; exit 1; }
ip -n "$ns" link set lo up
# No group may open an ICMP datagram socket (the kernel's default), and the
# user has no CAP_NET_RAW for a raw one.
ip netns exec "$ns" sysctl -qw net.ipv4.ping_group_range="1 0"
# Names resolve from files of the namespace's own, never from the machine's
# resolvers.
mkdir -p "/etc/netns/$ns"
printf 'nameserver 127.0.0.1\n' >"/etc/netns/$ns/resolv.conf"
printf '127.0.0.1 localhost\n' >"/etc/netns/$ns/hosts"
home="$work/home"
mkdir -m 0700 "$home"
chown "$user:$user" "$home"

fail=0
# run PROGRAM FILTER EXPECTED...: the program's tests that FILTER selects,
# as the user; each EXPECTED name must be reported skipped, or, for "*",
# every selected test.
run() {
  local program=$1 filter=$2
  shift 2
  local out="$work/out"
  # A bound of its own, so that no process of the user outlives the run
  # and userdel finds none.
  timeout --kill-after=5 150 ip netns exec "$ns" setpriv --reuid="$user" --regid="$user" --clear-groups \
    --inh-caps=-all --bounding-set=-all \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" TMPDIR="$home" \
    "$program" --gtest_filter="$filter" >"$out" 2>&1
  local status=$?
  local name=${program##*/}
  local skipped
  skipped=$(sed -n 's/^\[  SKIPPED \] \([^ ]*\.[^ ]*\).*/\1/p' "$out" | sort -u)
  local bad=0
  if [ "$status" -ne 0 ] || grep -q '^\[  FAILED  \]' "$out"; then
    echo "$name ($filter): exit $status, tests failed"
    bad=1
  fi
  if [ -z "$skipped" ]; then
    echo "$name ($filter): no test was skipped"
    bad=1
  fi
  for expected in "$@"; do
    if [ "$expected" = "*" ]; then
      if grep -q '^\[       OK \]' "$out"; then
        echo "$name ($filter): a test ran that should have been skipped"
        bad=1
      fi
    elif ! grep -qxF "$expected" <<<"$skipped"; then
      echo "$name: $expected was not skipped"
      bad=1
    fi
  done
  # Every skip says why.
  local reasons
  reasons=$(grep -c '^skipped: ' "$out")
  if [ "$reasons" -lt "$(grep -c . <<<"$skipped")" ]; then
    echo "$name ($filter): a skip without its reason"
    bad=1
  fi
  if [ "$bad" -ne 0 ]; then
    fail=1
    echo "--- $name output:"
    cat "$out"
  else
    echo "$name: skipped as expected:" $skipped
  fi
}

run "$descriptor" '*' \
  DescriptorTest.RepeatedCallsLeaveTheDescriptorCountUnchanged \
  DescriptorTest.DescriptorsOfOpenObjectsAreClosedOnExec
run "$icmp" '*' \
  IcmpCallTest.SendContract IcmpCallTest.EchoOnLoopback \
  IcmpCallTest.ConcurrentEchoesGetTheirOwnReplies IcmpCallTest.OneRequestWithExactlyTheData
run "$ctlprobe" '*' CtlProbeTest.LoopbackAnswers
run "$admin" '*' \
  AdminTest.CommandsPauseContinueStopAndRemove OutageTest.OutageAndRestorationInANetworkNamespace
run "$net" '*' '*'
run "$fleet" '*' '*'
# Under Wine only the tests that need an echo or namespaces: the rest make
# Wine prefixes in the build folder, which the throwaway user may not write.
run "$windows" 'WineEchoTest.*:WineOutageTest.*' '*'
exit $fail
