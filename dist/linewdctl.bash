# bash completion for linewdctl(8): its commands, their words and options,
# the services and settings by name, and for `hosts remove` the hosts of the
# list. Installed as .../bash-completion/completions/linewdctl, where
# bash-completion loads it the first time linewdctl is completed. It asks
# linewdctl itself for the options its usage lists and for what the machine
# holds (the host list, the services), on the machine root that the command
# line's environment names.

_linewdctl_commands="status hosts config events reg sc scm send probe report metrics help --version"
_linewdctl_settings="Alarm ManualReset LogSuccessMsgs RefreshDelay ICMPTimeOut"
_linewdctl_parameters='HKLM\System\CurrentControlSet\Services\Linewarden\Parameters'

# The hosts of the list, one a line, as `linewdctl hosts list` prints them.
_linewdctl_hosts() {
  "${COMP_WORDS[0]}" hosts list 2>/dev/null
}

# The installed services: the subkeys of the services database that have
# a Type, as the service manager keeps them.
_linewdctl_services() {
  local key='HKLM\SYSTEM\CurrentControlSet\Services' line name
  "${COMP_WORDS[0]}" reg query "$key" 2>/dev/null | while IFS= read -r line; do
    name=${line##*\\}
    [ -n "$name" ] && [ "$line" != "$name" ] || continue
    "${COMP_WORDS[0]}" reg query "$key\\$name" /v Type >/dev/null 2>&1 && printf '%s\n' "$name"
  done
}

# The options of the command $1 as its usage in `linewdctl help` gives them,
# one a line, in their order there: the completion keeps up with the tool.
_linewdctl_options() {
  "${COMP_WORDS[0]}" help 2>/dev/null | awk -v command="$1" '
    $1 == "linewdctl" { current = $2 }
    current != command { next }
    {
      for (i = 1; i <= NF; i++) {
        word = $i
        gsub(/^\[|[],;:.)]+$/, "", word)
        if (word ~ /^(--[a-z][a-z-]*|-[a-z])$/ && !(word in seen)) { seen[word]; print word }
      }
    }'
}

# COMPREPLY from the words of $1 (one a line) that begin with $2, the word
# being completed. Compared as they stand: a host entry is never expanded
# as compgen -W would expand it.
_linewdctl_reply() {
  local word
  COMPREPLY=()
  while IFS= read -r word; do
    [[ -n $word && $word == "$2"* ]] && COMPREPLY+=("$word")
  done <<<"$1"
}

_linewdctl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local command=${COMP_WORDS[1]} sub=${COMP_WORDS[2]}
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    _linewdctl_reply "${_linewdctl_commands// /$'\n'}" "$cur"
    return
  fi
  case $command in
    status)
      _linewdctl_reply "$(_linewdctl_options status)" "$cur" ;;
    hosts)
      if [ "$COMP_CWORD" -eq 2 ]; then
        _linewdctl_reply $'list\nadd\nremove\nset' "$cur"
      elif [ "$sub" = remove ]; then
        _linewdctl_reply "$(_linewdctl_hosts)" "$cur"
      fi ;;
    config)
      if [ "$COMP_CWORD" -eq 2 ]; then
        _linewdctl_reply "set" "$cur"
      elif [ "$sub" = set ] && [ "$COMP_CWORD" -eq 3 ]; then
        _linewdctl_reply "${_linewdctl_settings// /$'\n'}" "$cur"
      elif [ "$sub" = set ] && [ "$COMP_CWORD" -eq 4 ]; then
        case $prev in
          Alarm|ManualReset|LogSuccessMsgs) _linewdctl_reply $'True\nFalse' "$cur" ;;
        esac
      fi ;;
    events)
      case $prev in
        --type) _linewdctl_reply $'error\nwarning\ninformation' "$cur" ;;
        --log) _linewdctl_reply $'Application\nSystem' "$cur" ;;
        --source) _linewdctl_reply "Linewarden" "$cur" ;;
        --service) _linewdctl_reply "$(_linewdctl_services)" "$cur" ;;
        --cursor) COMPREPLY=($(compgen -f -- "$cur")) ;;
        --exec) COMPREPLY=($(compgen -c -- "$cur")) ;;
        -n|--since|--until|--exec-timeout) ;;
        *) _linewdctl_reply "$(_linewdctl_options events)" "$cur" ;;
      esac ;;
    reg)
      if [ "$COMP_CWORD" -eq 2 ]; then
        _linewdctl_reply $'query\nadd\ndelete' "$cur"
      elif [ "$COMP_CWORD" -eq 3 ]; then
        # A backslash is the shell's own escape: the key goes in quotes,
        # whether or not the word was begun with one.
        local key="'$_linewdctl_parameters'"
        [[ $key == "$cur"* || ${key#\'} == "$cur"* ]] && COMPREPLY=("$key")
      else
        case $prev in
          /t) _linewdctl_reply $'REG_SZ\nREG_EXPAND_SZ\nREG_MULTI_SZ\nREG_DWORD\nREG_BINARY' "$cur" ;;
          /v) _linewdctl_reply $'Hosts\n'"${_linewdctl_settings// /$'\n'}" "$cur" ;;
          /d|/s) ;;
          *) _linewdctl_reply $'/v\n/ve\n/va\n/t\n/d\n/s\n/f' "$cur" ;;
        esac
      fi ;;
    sc)
      if [ "$COMP_CWORD" -eq 2 ]; then
        _linewdctl_reply $'query\nqueryex\nqc\nqfailure\nstart\nstop\npause\ncontinue\ninterrogate\ncontrol\nfailure\nboot' "$cur"
      elif [ "$COMP_CWORD" -eq 3 ] && [ "$sub" != boot ]; then
        _linewdctl_reply "$(_linewdctl_services)" "$cur"
      elif [ "$sub" = failure ]; then
        _linewdctl_reply $'reset=\nactions=' "$cur"
      fi ;;
    send)
      [ "$COMP_CWORD" -eq 2 ] && _linewdctl_reply $'REFRESH\nRESET' "$cur" ;;
    probe)
      case $prev in
        --timeout) ;;
        *) _linewdctl_reply "$(_linewdctl_hosts; _linewdctl_options probe)" "$cur" ;;
      esac ;;
    report)
      case $prev in
        --svg|--html) COMPREPLY=($(compgen -f -- "$cur")) ;;
        --host) _linewdctl_reply "$(_linewdctl_hosts)" "$cur" ;;
        --since|--until) ;;
        *) _linewdctl_reply "$(_linewdctl_options report; echo --help)" "$cur" ;;
      esac ;;
    metrics)
      case $prev in
        --textfile) COMPREPLY=($(compgen -d -- "$cur")) ;;
        *) _linewdctl_reply "$(_linewdctl_options metrics)" "$cur" ;;
      esac ;;
  esac
}

complete -F _linewdctl linewdctl
