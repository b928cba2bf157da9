#!/usr/bin/env bash
# Installs the Debian packages that one make target needs, when any is
# missing. As root it installs them with apt-get (one update first); as
# anyone else it names what is missing and fails.
#
# Usage: install-deps.sh [TARGET]   (default: test, which needs everything)
#
# Each target takes only its own list, so that `make run` on a fresh machine
# does not add the i386 architecture and Wine to start a Linux daemon.
set -euo pipefail

# The Linux build as the linux preset configures it: the programs, the test
# programs (GoogleTest) and the benchmarks' library.
linux=(
  cmake make g++ pkg-config
  libsqlite3-dev sqlite3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
)
# The net and e2e labels' network namespaces and firewall, and the programs
# that the benchmarks measure the probe against.
network=(iproute2 nftables iputils-ping fping procps)
# The systemd unit's verification (systemd-analyze) in the e2e label.
units=(systemd)
# The sanitizer build and the fuzz targets.
clang=(clang libclang-rt-dev)
# The e2e label's real parts for linewdctl report and metrics: a browser
# that looks at the page, and the Prometheus tools, node_exporter and server
# that take the metrics, and the Alertmanager that the fleet test's alerts
# go through; python3 reads the browser's screenshots.
report=(chromium prometheus prometheus-node-exporter prometheus-alertmanager python3)
# The e2e label's example webhook alert program posts with curl; its alert
# programs leave the follower's session with setsid.
alerts=(curl util-linux)
# The Windows build (cross-compiled) and the windows label under Wine.
windows=(g++-mingw-w64-i686 binutils-mingw-w64-i686 python3 wine wine32:i386)
# The e2e label's rendering of the manual pages, as man shows them, and
# Debian's loader of bash completions, which loads linewdctl's.
manual=(man-db groff-base bash-completion)
# The Debian package's tools, and lintian for the e2e label's check of it.
deb=(dpkg-dev lintian)
# The Windows installer's tools.
msi=(wixl msitools)

target=${1:-test}
case "$target" in
  run | build | check) packages=("${linux[@]}") ;;
  bench) packages=("${linux[@]}" "${network[@]}") ;;
  asan) packages=("${linux[@]}" "${clang[@]}") ;;
  # ThreadSanitizer's runtime (libtsan) comes with g++.
  tsan) packages=("${linux[@]}") ;;
  fuzz) packages=("${linux[@]}" "${clang[@]}") ;;
  windows) packages=(cmake make g++-mingw-w64-i686 binutils-mingw-w64-i686) ;;
  msi) packages=(cmake make g++-mingw-w64-i686 binutils-mingw-w64-i686 "${msi[@]}") ;;
  deb) packages=(cmake make g++ pkg-config libsqlite3-dev dpkg-dev) ;;
  test)
    packages=("${linux[@]}" "${network[@]}" "${units[@]}" "${clang[@]}" "${windows[@]}" "${deb[@]}" "${msi[@]}"
      "${report[@]}" "${alerts[@]}" "${manual[@]}")
    ;;
  *)
    echo "install-deps.sh: no package list for target '$target'" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing+=("$p") ;;
  esac
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages for make $target: ${missing[*]}" >&2
  echo "Install them as root (apt-get install ${missing[*]}) or run make as root." >&2
  exit 1
fi

echo "Installing for make $target: ${missing[*]}"
for p in "${missing[@]}"; do
  case "$p" in
    *:i386)
      if ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386
      fi
      ;;
  esac
done
# Several builds may install at once on one machine; each waits its turn
# for dpkg's lock instead of failing.
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -q
apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
