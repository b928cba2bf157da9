#!/usr/bin/env bash
# The unit and layer labels under ThreadSanitizer (the linux-tsan preset,
# built already). Every process of the run writes its reports into
# build-tsan/reports/, the services and children whose standard error goes
# nowhere as well as the tests, so that a race in any of them fails the run;
# the reports are printed at the end.
# Usage: tsan-run.sh JOBS
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
reports=build-tsan/reports
rm -rf "$reports"
mkdir -p "$reports"
status=0
ctest --preset linux-tsan -j "$jobs" || status=1
found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  echo "ThreadSanitizer reported, in $(echo "$found" | wc -l) process(es):"
  for file in $found; do
    echo "== $file"
    cat "$file"
  done
  status=1
fi
exit $status
