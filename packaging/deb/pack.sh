#!/usr/bin/env bash
# Packs a configured and built tree into OUT_DIR/linewarden_<version>_<arch>.deb
# with Debian's own tools: whatever `cmake --install` puts under /usr (its
# programs stripped as dh_strip strips them), the documents and maintainer
# scripts of this folder, the shared-library dependencies that
# dpkg-shlibdeps finds, the control file that dpkg-gencontrol makes, and
# dpkg-deb. The version is the changelog's
# (which must be the project's), or VERSION when given, for a build that
# is to differ only in it. Prints the package's path.
# Usage: pack.sh BUILD_DIR OUT_DIR [VERSION]
set -euo pipefail
umask 022

here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")
out=$(realpath -m "$2")
version=${3:-}

project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
changelog_version=$(dpkg-parsechangelog -l "$here/changelog" -S Version)
if [ "$changelog_version" != "$project_version" ]; then
  echo "pack.sh: the changelog's newest entry is $changelog_version, the project is $project_version" >&2
  exit 1
fi
version=${version:-$changelog_version}
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
# The files' times are the changelog entry's, so that a package built
# twice from the same tree comes out the same.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$here/changelog" -S Timestamp)
export SOURCE_DATE_EPOCH

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/debian"
cp "$here/control" "$here/changelog" "$work/debian/"
stage="$work/debian/linewarden"

DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
elves=()
while IFS= read -r -d '' f; do
  if [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
    strip --remove-section=.comment --remove-section=.note "$f"
    elves+=("$f")
  fi
done < <(find "$stage" -type f -perm -u+x -print0)

doc="$stage/usr/share/doc/linewarden"
install -d "$doc"
install -m 0644 "$here/copyright" "$doc/copyright"
gzip -9n -c "$here/changelog" >"$doc/changelog.gz"
# Debian keeps manual pages compressed.
if [ -d "$stage/usr/share/man" ]; then
  find "$stage/usr/share/man" -type f ! -name '*.gz' -exec gzip -9n {} +
fi

install -d "$stage/DEBIAN"
# Each maintainer script gets the one clean-environment preamble at its
# #CLEAN_ENVIRONMENT# line, as debhelper puts its snippets in.
for script in postinst prerm postrm; do
  grep -qx '#CLEAN_ENVIRONMENT#' "$here/$script" || {
    echo "pack.sh: $script lacks its #CLEAN_ENVIRONMENT# line" >&2
    exit 1
  }
  awk -v snippet="$here/clean-environment.sh" '
    $0 == "#CLEAN_ENVIRONMENT#" { while ((getline line < snippet) > 0) print line; next }
    { print }' "$here/$script" >"$work/$script"
  install -m 0755 "$work/$script" "$stage/DEBIAN/$script"
done

cd "$work"
dpkg-shlibdeps -Tdebian/linewarden.substvars "${elves[@]}"
dpkg-gencontrol -plinewarden -Pdebian/linewarden -Tdebian/linewarden.substvars \
  -fdebian/files -v"$version"
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$stage/DEBIAN/md5sums"

mkdir -p "$out"
package="$out/linewarden_${version}_${arch}.deb"
dpkg-deb --root-owner-group --build "$stage" "$package" >/dev/null
echo "$package"
