#!/usr/bin/env bash
# Builds the Debian package with Debian's own tools (dpkg-buildpackage, binary
# only, unsigned), for this machine or, cross-compiled, for another
# architecture: arm64 or armhf (a Raspberry Pi), say. The .deb, its -dbgsym
# package and the .changes go to build-pkg/; the last line names the .deb.
# Usage: scripts/package.sh [ARCH]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
arch="${1:-$(dpkg --print-architecture)}"
native=$(dpkg --print-architecture)
if [ "$arch" = "$native" ]; then
    "$top/scripts/install-deps.sh" package >&2
    cross=()
else
    "$top/scripts/install-deps.sh" "package-$arch" >&2
    cross=(-a "$arch")
fi
version=$("$top/scripts/version.sh")
release=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
dpkg --compare-versions "$version" ge "$release" ||
    { echo "package.sh: the commit's version $version is below the changelog's $release" >&2; exit 1; }
# dpkg-buildpackage writes its results beside the tree: build a copy in a
# scratch folder, so that nothing lands outside this tree.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qlfwd-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/qlfwd-$version"
# The tree's entries by name, not ".": a build folder that a test running
# beside this one makes meanwhile changes "." under tar, not what is copied.
entries=()
for entry in "$top"/* "$top"/.[!.]*; do
    name=${entry##*/}
    case "$name" in build*|.git|obj-*) continue ;; esac
    [ -e "$entry" ] && entries+=("$name")
done
tar -C "$top" -cf - "${entries[@]}" | tar -C "$scratch/qlfwd-$version" -xf -
# The build's own entry on top of the changelog's releases: its version is
# the one the package gets.
if [ "$version" != "$release" ]; then
    changelog="$scratch/qlfwd-$version/debian/changelog"
    # Dated by its commit, and after the release it builds on.
    stamp=$(git -c safe.directory="$top" -C "$top" log -1 --format=%ct)
    released=$(dpkg-parsechangelog -l "$changelog" -S Timestamp)
    [ "$stamp" -gt "$released" ] || stamp=$((released + 1))
    {
        echo "qlfwd ($version) unstable; urgency=medium"
        echo
        echo "  * Built from commit ${version##*.g} (release $release and what came since)."
        echo
        echo " -- $(dpkg-parsechangelog -l "$changelog" -S Maintainer)  $(date -R -u -d "@$stamp")"
        echo
        cat "$changelog"
    } > "$changelog.new"
    mv "$changelog.new" "$changelog"
fi
log="$scratch/build.log"
echo "Building qlfwd $version for $arch with dpkg-buildpackage ..." >&2
if ! (cd "$scratch/qlfwd-$version" && dpkg-buildpackage -us -uc -b "${cross[@]}") >"$log" 2>&1; then
    tail -40 "$log" >&2
    echo "dpkg-buildpackage failed" >&2
    exit 1
fi
mkdir -p "$top/build-pkg"
# One build of this architecture at a time: `apt install ./build-pkg/qlfwd_*_ARCH.deb` takes the newest.
rm -f "$top"/build-pkg/qlfwd_*_"$arch".* "$top"/build-pkg/qlfwd-dbgsym_*_"$arch".*
for f in "$scratch"/qlfwd*_"${version}"_"$arch".*; do
    mv -f "$f" "$top/build-pkg/"
done
echo "The package for $arch: build-pkg/qlfwd_${version}_$arch.deb" >&2
echo "$top/build-pkg/qlfwd_${version}_$arch.deb"
