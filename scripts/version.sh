#!/usr/bin/env bash
# The package version of this tree: the release (0.2) plus its commit's time in
# UTC and the commit itself, 0.2+20261213.114501.ge514398, so that a build of
# a newer commit always has a higher version and `apt install` upgrades. A tree
# without its history (an unpacked source package) keeps debian/changelog's
# own top version.
# Usage: scripts/version.sh   (prints the version)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
release=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
release=${release%%+*}
# Only this tree's own history counts, not that of a checkout it lies in.
git=(git -c safe.directory="$top" -C "$top")
if [ "$("${git[@]}" rev-parse --show-toplevel 2>/dev/null)" = "$top" ] &&
   stamp=$(TZ=UTC0 "${git[@]}" log -1 --format='%cd.g%h' --date=format-local:'%Y%m%d.%H%M%S' 2>/dev/null) &&
   [ -n "$stamp" ]; then
    echo "$release+$stamp"
else
    dpkg-parsechangelog -l "$top/debian/changelog" -S Version
fi
