#!/usr/bin/env bash
# The manual pages as man renders them: no warning from groff, the sections
# a manual page has, the NAME line that apropos and whatis read, and in
# linewdctl(8) every command that `linewdctl help` lists; then the pages
# where cmake --install puts them.
# Usage: man_pages.sh SOURCE_DIR LINEWDCTL BUILD_DIR
set -euo pipefail
source=$1 linewdctl=$2 build=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

if ! command -v man >/dev/null || ! command -v groff >/dev/null; then
  echo "man or groff is not installed (make test installs man-db and groff-base)"
  exit 77
fi

render() {
  MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$1" 2>"$work/warnings" >"$work/page"
  if [ -s "$work/warnings" ]; then
    echo "$1 renders with warnings:"
    cat "$work/warnings"
    fail=1
  fi
}

check_page() {
  local page=$1 name_line=$2
  render "$source/man/$page"
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT FILES "SEE ALSO"; do
    if ! grep -qx "$section" "$work/page"; then
      echo "$page has no section $section"
      fail=1
    fi
  done
  # The NAME line, joined as whatis reads it.
  local name
  name=$(sed -n '/^NAME$/,/^$/p' "$work/page" | sed '1d;/^$/d' | tr -s ' \n' ' ' | sed 's/^ //;s/ $//')
  if [ "$name" != "$name_line" ]; then
    echo "$page NAME reads '$name', not '$name_line'"
    fail=1
  fi
}

check_page linewd.8 "linewd - connectivity watchdog service"
check_page linewdctl.8 \
  "linewdctl - the Linewarden administrator's tool: sc, reg, the event viewer and more"

# Every command of the tool has its subsection (report and metrics share
# one).
render "$source/man/linewdctl.8"
for word in $("$linewdctl" help | sed -n 's/^  linewdctl \([a-z][a-z]*\).*/\1/p' | sort -u); do
  if ! grep -Eq "^   ($word( |,|\$)|[a-z]+, $word\$)" "$work/page"; then
    echo "linewdctl.8 has no subsection for '$word'"
    fail=1
  fi
done

# ... and `linewdctl help` lists the commands in the order of the page's
# subsections, so that the two read alike.
help_order=$("$linewdctl" help | sed -n 's/^  linewdctl \([a-z][a-z]*\).*/\1/p' | awk '!seen[$0]++')
page_order=$(sed -n 's/^   \([a-z][a-z]*\)\(, \([a-z][a-z]*\)\)\{0,1\}\( .*\)\{0,1\}$/\1 \3/p' "$work/page" |
  tr ' ' '\n' | sed '/^$/d' | grep -Fx -f <(printf '%s\n' "$help_order") | awk '!seen[$0]++')
if [ "$help_order" != "$page_order" ]; then
  echo "linewdctl help lists the commands as: $(echo $help_order)"
  echo "linewdctl.8 has them as:              $(echo $page_order)"
  fail=1
fi

# cmake --install puts both pages in section 8 of the manual.
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
for page in linewd.8 linewdctl.8; do
  if ! cmp -s "$source/man/$page" "$work/stage/usr/share/man/man8/$page"; then
    echo "$page is not installed as /usr/share/man/man8/$page"
    fail=1
  fi
done
# man finds the installed page by its name.
if ! MANPATH="$work/stage/usr/share/man" MANWIDTH=80 man -E UTF-8 8 linewdctl 2>/dev/null |
  grep -q '^LINEWDCTL(8)'; then
  echo "man 8 linewdctl does not find the installed page"
  fail=1
fi
exit $fail
