#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the module alone (preset "module", prefix /usr) and makes, in out/
# (or LUMAVEY_PACKAGE_DIR):
#   obs-lumavey-source_VERSION_ARCH.deb                the Debian package
#   obs-lumavey-source-VERSION-obsN-ARCH.tar.gz        the user-folder copy, to
#       unpack into ~/.config/obs-studio/plugins/ (for OBS Studio N)
# Usage: scripts/package.sh [deb|tarball]   (both when none is named)
# The last lines it prints are the paths of the files it made.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

what=${1:-all}
case $what in
deb | tarball | all) ;;
*)
	echo "usage: $0 [deb|tarball]" >&2
	exit 2
	;;
esac

bash scripts/setup.sh

jobs=${LUMAVEY_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
build=$root/build/module
out=${LUMAVEY_PACKAGE_DIR:-$root/out}
mkdir -p "$out"

cmake --preset module >/dev/null
cmake --build --preset module -j "$jobs"

made=()
if [ "$what" != tarball ]; then
	work=$(mktemp -d)
	trap 'rm -rf "$work"' EXIT
	cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 || {
		cat "$work/cpack.log" >&2
		exit 1
	}
	for deb in "$work"/*.deb; do
		mv -f "$deb" "$out/"
		made+=("$out/$(basename "$deb")")
	done
fi
if [ "$what" != deb ]; then
	tarball=$(cmake --build --preset module --target user-tarball | sed -n 's/.*User-folder tarball: //p')
	mv -f "$tarball" "$out/"
	made+=("$out/$(basename "$tarball")")
fi
printf '%s\n' "${made[@]}"
