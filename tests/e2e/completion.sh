#!/usr/bin/env bash
# The bash completion of linewdctl as bash runs it: installed by cmake
# --install where Debian's bash-completion looks, loaded by that loader
# (complete -p names its function), and each kind of word completed: the
# options as linewdctl's usage lists them, the list's hosts and the services
# read from a machine root of the test's own.
# Usage: completion.sh BUILD_DIR LINEWDCTL
set -uo pipefail
build=$1 linewdctl=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
file="$work/stage/usr/share/bash-completion/completions/linewdctl"
if [ ! -f "$file" ]; then
  echo "cmake --install puts no /usr/share/bash-completion/completions/linewdctl"
  exit 1
fi

# The machine root: a host list and one service, without running anything.
export LINEWARDEN_ROOT="$work/machine"
mkdir -m 0700 "$LINEWARDEN_ROOT"
parameters='HKLM\System\CurrentControlSet\Services\Linewarden\Parameters'
"$linewdctl" reg add "$parameters" Hosts REG_MULTI_SZ 127.0.0.1 localhost >/dev/null &&
  "$linewdctl" reg add 'HKLM\SYSTEM\CurrentControlSet\Services\Linewarden' Type REG_DWORD 16 >/dev/null &&
  "$linewdctl" reg add 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application' /f >/dev/null ||
  { echo "the machine root could not be set up"; exit 1; }

# Loaded as bash-completion loads it, where it can (Debian's loader finds
# it through XDG_DATA_DIRS); sourced otherwise.
loader=/usr/share/bash-completion/bash_completion
if [ -f "$loader" ]; then
  load="source $loader; XDG_DATA_DIRS='$work/stage/usr/share' __load_completion linewdctl"
else
  echo "bash-completion is not installed: the completion is sourced, not loaded by it"
  load="source '$file'"
fi

# One line a case: the words of the command line, the last the one being
# completed, then "=>" and the words offered, in order.
cases=$(cat <<'CASES'
linewdctl ho => hosts
linewdctl hosts '' => list add remove set
linewdctl hosts remove '' => 127.0.0.1 localhost
linewdctl hosts remove lo => localhost
linewdctl config '' => set
linewdctl config set '' => Alarm ManualReset LogSuccessMsgs RefreshDelay ICMPTimeOut
linewdctl config set Ref => RefreshDelay
linewdctl config set ManualReset '' => True False
linewdctl config set RefreshDelay '' =>
linewdctl status -- => --json
linewdctl events --type '' => error warning information
linewdctl events --log S => System
linewdctl events --j => --json
linewdctl events --s => --since --source --service
linewdctl events --service L => Linewarden
linewdctl events -n '' =>
linewdctl reg '' => query add delete
linewdctl reg add '' => 'HKLM\System\CurrentControlSet\Services\Linewarden\Parameters'
linewdctl reg add "'HKLM\\Sys" => 'HKLM\System\CurrentControlSet\Services\Linewarden\Parameters'
linewdctl reg add "'HKLM\\Software" =>
linewdctl reg add K /t REG_M => REG_MULTI_SZ
linewdctl reg add K /v ICMP => ICMPTimeOut
linewdctl sc q => query queryex qc qfailure
linewdctl sc query '' => Linewarden
linewdctl sc boot '' =>
linewdctl sc failure Linewarden '' => reset= actions=
linewdctl send R => REFRESH RESET
linewdctl probe '' => 127.0.0.1 localhost --timeout
linewdctl report --h => --host --html --help
linewdctl report --host 127 => 127.0.0.1
linewdctl metrics -- => --textfile --follow
CASES
)

script="$load
complete -p linewdctl
offered() {
  COMP_WORDS=(\"\$@\"); COMP_CWORD=\$((\$# - 1))
  COMP_LINE=\"\$*\"; COMP_POINT=\${#COMP_LINE}
  COMPREPLY=()
  _linewdctl
  printf '%s\n' \"\${COMPREPLY[*]}\"
}
offered linewdctl ''
"
while IFS= read -r line; do
  script+="offered ${line%% =>*}"$'\n'
done <<<"$cases"
out=$(PATH="$(dirname "$linewdctl"):$PATH" bash --norc --noprofile -c "$script" 2>&1)

exec 3<<<"$out"
read -r spec <&3
if [ "$spec" != "complete -F _linewdctl linewdctl" ]; then
  echo "complete -p linewdctl: '$spec'"
  fail=1
fi
# The first word: every command that linewdctl help lists, and help.
read -r first <&3
want=$( ("$linewdctl" help | sed -n 's/^  linewdctl \([a-z-][a-z-]*\).*/\1/p'; echo help) | sort -u)
if [ "$(tr ' ' '\n' <<<"$first" | sort)" != "$want" ]; then
  echo "the commands offered: '$first'; linewdctl help lists: '$(echo $want)'"
  fail=1
fi
while IFS= read -r line; do
  read -r got <&3
  expected=${line#* =>}
  expected=${expected# }
  if [ "$got" != "$expected" ]; then
    echo "${line%% =>*}: offered '$got', not '$expected'"
    fail=1
  fi
done <<<"$cases"
[ "$fail" -eq 0 ] || { echo "--- bash said:"; echo "$out"; }
exit $fail
