#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the module alone (preset "module", prefix /usr) with Debian's
# hardening flags (dpkg-buildflags) and makes, in out/ (or LUMAVEY_PACKAGE_DIR):
#   obs-lumavey-source_VERSION_ARCH.deb                the Debian package
#   obs-lumavey-source-dbgsym_VERSION_ARCH.deb         its debug symbols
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

# The flags Debian builds its packages with, every hardening feature on
# (stack protector, _FORTIFY_SOURCE, read-only relocations bound at load
# time); the source folder is mapped to "." in the debug information.
# Given on every configure, so that a changed dpkg default takes effect.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
cmake --preset module -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" \
	-DCMAKE_MODULE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" \
	-DLUMAVEY_PACKAGE_DIR="$out" >/dev/null
cmake --build --preset module -j "$jobs"

made=()
if [ "$what" != tarball ]; then
	log=$(mktemp)
	cmake --build --preset module --target debian-package >"$log" 2>&1 || {
		cat "$log" >&2
		rm -f "$log"
		exit 1
	}
	while IFS= read -r deb; do
		made+=("$deb")
	done < <(sed -n 's/.*Debian package: //p' "$log")
	rm -f "$log"
fi
if [ "$what" != deb ]; then
	tarball=$(cmake --build --preset module --target user-tarball | sed -n 's/.*User-folder tarball: //p')
	mv -f "$tarball" "$out/"
	made+=("$out/$(basename "$tarball")")
fi
printf '%s\n' "${made[@]}"
