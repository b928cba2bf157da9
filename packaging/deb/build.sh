#!/usr/bin/env bash
# make deb: the package's own build in build-deb/, with the flags that
# Debian builds its packages with (dpkg-buildflags: optimisation, the stack
# protector, fortified functions, read-only relocations bound at start),
# configured for /usr with the unit where Debian 12 keeps units,
# /lib/systemd/system; then packed into
# build-deb/linewarden_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-deb

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { dpkg-buildflags --get "$1"; }
# No tests (the package holds none), and a compiler newer than ours warns
# without failing the build.
cmake -S . -B "$build" \
  -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)" \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DLW_SYSTEMD_UNIT_DIR=/lib/systemd/system \
  -DLW_BUILD_TESTS=OFF -DLW_WERROR=OFF
cmake --build "$build" -j "${JOBS:-$(nproc)}"
packaging/deb/pack.sh "$build" "$build"
