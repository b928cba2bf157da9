#!/usr/bin/env bash
# The Debian package that `make deb` builds, checked without touching this
# machine: lintian on it; its contents against what `cmake --install`
# installs; then installed, upgraded from a build of another version,
# removed and purged with dpkg in a throwaway root that this test makes
# (its own dpkg database, /etc, /var and /run; this machine's /usr through
# an overlay that takes the package's files), where the maintainer scripts
# run chrooted as dpkg runs them. The service that they install is checked
# running on that root and then gone, and each script is run a second time
# to show that it does no harm.
# Usage: deb_package.sh SOURCE_DIR DEB_BUILD_DIR
# Exits 77 (skipped) where it cannot run, saying why.
set -uo pipefail
source_dir=$(realpath "$1")
deb_build=$(realpath -m "$2")
# shellcheck source=../support/wait_for.sh
source "$source_dir/tests/support/wait_for.sh"

skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "installing into a throwaway root needs root (chroot and mounts)"
for tool in dpkg dpkg-deb lintian unshare chroot deb-systemd-helper; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
package=$(ls "$deb_build"/linewarden_*_*.deb 2>/dev/null | head -n 1)
[ -n "$package" ] || skip "no package in $deb_build: run make deb"
unshare --mount true 2>/dev/null || skip "no mount namespace can be made here"

# Every mount of this test lives in a mount namespace of its own, which
# goes when the test ends; the pid stays the same through the exec.
if [ -z "${LW_DEB_TEST_NAMESPACE:-}" ]; then
  LW_DEB_TEST_NAMESPACE=1 exec unshare --mount --propagation private -- "$0" "$@"
fi

fail=0
failed() {
  echo "FAILED: $*"
  fail=1
}

work="${TMPDIR:-/tmp}/lw-deb-test.$$"
root="$work/root"

# Ends every process that runs in the throwaway root (a service that a
# failed step left behind), unmounts what this test mounted there and
# removes the folder; should a mount stay, the folder stays too, since a
# removal would reach through it.
in_root_pids() {
  find /proc -mindepth 2 -maxdepth 2 -name root -lname "$root" 2>/dev/null | cut -d/ -f3
}
mounts_below() {
  awk -v top="$1/" 'index($5 "/", top) == 1 { print $5 }' /proc/self/mountinfo | sort -r
}
cleanup() {
  local pid m
  for pid in $(in_root_pids); do kill -9 "$pid" 2>/dev/null; done
  none_in_root() { [ -z "$(in_root_pids)" ]; }
  wait_for 5 none_in_root
  for m in $(mounts_below "$work"); do umount "$m" || umount -l "$m"; done
  if [ -n "$(mounts_below "$work")" ]; then
    echo "left $work: still mounted there"
    return
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

# --- lintian: no error, and each warning one that the README explains ---
lintian_out=$(lintian --fail-on none "$package" 2>&1) || failed "lintian did not run:"$'\n'"$lintian_out"
lintian_out=$(grep -v '^running with root privileges' <<<"$lintian_out")
if grep -q '^E: ' <<<"$lintian_out"; then failed "lintian reports errors:"$'\n'"$lintian_out"; fi
for tag in $(sed -n 's/^W: [^:]*: \([a-z0-9-]*\).*/\1/p' <<<"$lintian_out" | sort -u); do
  grep -q -- "\`$tag\`" "$source_dir/README.md" ||
    failed "lintian warns $tag, which the README does not explain"
done

# --- contents: where Debian keeps them, and all that cmake --install puts ---
listing=$(dpkg-deb -c "$package" | awk '{print $6}' | sed 's|^\./|/|; s|/$||')
for f in /usr/sbin/linewd /usr/sbin/linewdctl /lib/systemd/system/linewarden.service \
  /usr/share/bash-completion/completions/linewdctl \
  /usr/share/doc/linewarden/copyright /usr/share/doc/linewarden/changelog.gz; do
  grep -qx -- "$f" <<<"$listing" || failed "the package lacks $f"
done
mkdir -p "$work/stage"
DESTDIR="$work/stage" cmake --install "$deb_build" --prefix /usr >/dev/null
while IFS= read -r f; do
  f=${f#"$work/stage"}
  grep -qx -- "$f" <<<"$listing" || grep -qx -- "$f.gz" <<<"$listing" ||
    failed "cmake --install installs $f, which the package lacks"
done < <(find "$work/stage" -type f -o -type l)
# linewd and linewdctl link SQLite; dpkg-shlibdeps must have found it.
depends=$(dpkg-deb -f "$package" Depends)
grep -q 'libsqlite3-0 (>= 3\.37' <<<"$depends" || failed "the package does not depend on SQLite: $depends"
unit=$(dpkg-deb --fsys-tarfile "$package" | tar -xO ./lib/systemd/system/linewarden.service)
grep -q '^ExecStart=/usr/sbin/linewdctl ' <<<"$unit" || failed "the unit does not run /usr/sbin/linewdctl"

# --- the throwaway root ---
mkdir -p "$root"/{usr,etc,var/lib/dpkg/{info,updates,triggers},var/log,run,tmp,proc,dev} \
  "$work"/{usr,etc}/{upper,work}
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
chmod 1777 "$root/tmp"
# Debian 12 keeps /bin, /sbin and /lib in /usr.
for d in bin sbin lib lib32 lib64 libx32; do
  [ -L "/$d" ] && ln -s "$(readlink "/$d")" "$root/$d"
done
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$work/usr/upper,workdir=$work/usr/work" "$root/usr" ||
  skip "overlay mounts are not available"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc/upper,workdir=$work/etc/work" "$root/etc"
mount -t proc proc "$root/proc"
# The devices that the programs open, and no /dev/log: the service's
# events stay in the root's own event log.
for d in null zero random urandom; do
  touch "$root/dev/$d"
  mount --bind "/dev/$d" "$root/dev/$d"
done
[ ! -e /usr/sbin/linewd ] || skip "this machine has /usr/sbin/linewd itself"

# Every dpkg run gets the environment of a careless administrator's
# shell: a machine root of its own and, first in PATH, programs of its own
# that note each call and fail. The maintainer scripts must act on the
# system's root with the system's programs all the same. The folder lies
# where only root could make it, on this machine as in the throwaway root.
caller=/var/lib/lw-deb-test-caller
mkdir -p "$root$caller/bin"
for tool in sh mkdir chown chmod sed sleep systemctl deb-systemd-helper deb-systemd-invoke linewd linewdctl; do
  printf '#!/bin/sh\necho "%s $*" >>%s/used\nexit 1\n' "$tool" "$caller" >"$root$caller/bin/$tool"
  chmod 0755 "$root$caller/bin/$tool"
done
dpkg_root() {
  LINEWARDEN_ROOT="$caller/root" PATH="$caller/bin:$PATH" \
    dpkg --root="$root" --log="$root/var/log/dpkg.log" --force-depends "$@"
}
callers_own_used() {
  [ ! -e "$root$caller/root" ] || failed "a maintainer script made the caller's LINEWARDEN_ROOT"
  [ ! -e "$root$caller/used" ] || failed "a maintainer script ran the caller's programs: $(cat "$root$caller/used")"
}
in_root() {
  chroot "$root" "$@"
}
state() {
  in_root /usr/sbin/linewdctl sc query Linewarden 2>/dev/null | sed -n 's/^ *STATE *: *\([0-9]*\).*/\1/p'
}
# The pids of the processes in the root that run linewd, the one that the
# package installed or, with ALSO_REPLACED, one whose file an upgrade
# replaced as well.
service_pids() {
  find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$root/usr/sbin/linewd${1:+*}" 2>/dev/null |
    cut -d/ -f3
}
running() { [ "$(state)" = 4 ] && [ -n "$(service_pids)" ]; }
wait_running() { wait_for 10 running; }
parameter() {
  in_root /usr/sbin/linewdctl reg query \
    'HKLM\System\CurrentControlSet\Services\Linewarden\Parameters' "$1" 2>&1
}
wants="$root/etc/systemd/system/multi-user.target.wants/linewarden.service"

# --- install a build of another version ---
old_version=0.9
old=$("$source_dir/packaging/deb/pack.sh" "$deb_build" "$work/old" "$old_version") ||
  failed "pack.sh could not build version $old_version"
[ "$(basename "$old")" = "linewarden_${old_version}_$(dpkg --print-architecture).deb" ] ||
  failed "the package of version $old_version is named $(basename "$old")"
# A machine root left 0755 (as a unit's state folder may be made) is made
# root's alone.
mkdir -m 0755 -p "$root/var/lib/linewarden"
if ! out=$(dpkg_root -i "$old" 2>&1); then failed "dpkg -i of $old_version:"$'\n'"$out"; fi
grep -q 'Linewarden service started\.' <<<"$out" || failed "the install did not start the service:"$'\n'"$out"
wait_running || failed "the service is not running after the install"
first_pid=$(service_pids)
[ "$(stat -c '%a %U %G' "$root/var/lib/linewarden")" = "700 root root" ] ||
  failed "the machine root is $(stat -c '%a %U %G' "$root/var/lib/linewarden")"
parameter RefreshDelay | grep -q 'REG_SZ *120$' || failed "RefreshDelay after the install: $(parameter RefreshDelay)"
[ "$(readlink "$wants")" = /lib/systemd/system/linewarden.service ] || failed "the unit is not enabled"
in_root /usr/sbin/linewdctl events --source Linewarden | grep -q 'Service started successfully\.' ||
  failed "no start event in the root's event log"

# The configure step again, as dpkg ran it: the running service and its
# parameters stay.
in_root /usr/sbin/linewdctl reg add 'HKLM\System\CurrentControlSet\Services\Linewarden\Parameters' \
  RefreshDelay REG_SZ 60 /f >/dev/null
in_root /usr/sbin/linewdctl reg add 'HKLM\System\CurrentControlSet\Services\Linewarden\Parameters' \
  Hosts REG_MULTI_SZ 127.0.0.1 /f >/dev/null
if ! out=$(in_root /var/lib/dpkg/info/linewarden.postinst configure 2>&1); then
  failed "postinst configure run again:"$'\n'"$out"
fi
[ "$(service_pids)" = "$first_pid" ] || failed "postinst run again on a fresh install restarted the service"
parameter RefreshDelay | grep -q 'REG_SZ *60$' || failed "postinst run again changed RefreshDelay"

# --- upgrade to the package itself: parameters kept, the new files run ---
if ! out=$(dpkg_root -i "$package" 2>&1); then failed "dpkg -i of the upgrade:"$'\n'"$out"; fi
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}' linewarden)" = \
  "$(dpkg-deb -f "$package" Version)" ] || failed "the upgrade did not install the new version"
verified=$(dpkg --root="$root" --verify linewarden 2>&1)
[ -z "$verified" ] || failed "the installed files differ from the package's md5sums:"$'\n'"$verified"
wait_running || failed "the service is not running after the upgrade"
upgraded_pid=$(service_pids also_replaced)
[ -n "$upgraded_pid" ] && [ "$upgraded_pid" = "$(service_pids)" ] && [ "$upgraded_pid" != "$first_pid" ] ||
  failed "the upgrade did not restart the service on the new files (pid $first_pid, now $upgraded_pid)"
parameter RefreshDelay | grep -q 'REG_SZ *60$' || failed "the upgrade lost RefreshDelay: $(parameter RefreshDelay)"
parameter Hosts | grep -q '127\.0\.0\.1' || failed "the upgrade lost Hosts: $(parameter Hosts)"

# --- remove: the service stopped and deleted, the machine root kept ---
cp "$root/var/lib/dpkg/info/linewarden.prerm" "$work/prerm"
if ! out=$(dpkg_root -r linewarden 2>&1); then failed "dpkg -r:"$'\n'"$out"; fi
grep -q 'Linewarden service removed\.' <<<"$out" || failed "the removal did not remove the service:"$'\n'"$out"
in_root /usr/sbin/linewdctl sc query Linewarden >/dev/null 2>&1 && failed "the service is still installed"
[ -d "$root/var/lib/linewarden" ] || failed "dpkg -r deleted the machine root"
[ ! -e "$root/usr/sbin/linewd" ] || failed "dpkg -r left /usr/sbin/linewd"
no_service() { [ -z "$(service_pids also_replaced)" ]; }
wait_for 5 no_service
[ -z "$(service_pids also_replaced)" ] || failed "the service still runs after dpkg -r"
cp "$work/prerm" "$root/tmp/prerm"
if ! out=$(in_root sh /tmp/prerm remove 2>&1); then failed "prerm remove run again:"$'\n'"$out"; fi

# --- purge: the machine root and the unit's enablement gone ---
cp "$root/var/lib/dpkg/info/linewarden.postrm" "$root/tmp/postrm"
if ! out=$(dpkg_root -P linewarden 2>&1); then failed "dpkg -P:"$'\n'"$out"; fi
[ ! -e "$root/var/lib/linewarden" ] || failed "dpkg -P left the machine root"
[ ! -L "$wants" ] || failed "dpkg -P left the unit enabled"
[ -z "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' linewarden 2>/dev/null)" ] ||
  failed "dpkg still knows the package after the purge"
if ! out=$(in_root sh /tmp/postrm purge 2>&1); then failed "postrm purge run again:"$'\n'"$out"; fi
callers_own_used

exit $fail
