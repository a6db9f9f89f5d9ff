#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs every Debian package that building, testing and the demo need.
# Idempotent: the package lists are refreshed only when something is missing.
# The same list is installed in the roots of other Debian releases
# (scripts/release-root.sh); --list prints it, one package a line.
set -euo pipefail

packages=(
	build-essential cmake ninja-build pkg-config git clang-format dpkg-dev file lintian
	clang libclang-rt-dev llvm
	libgtest-dev libgmock-dev googletest libbenchmark-dev
	libobs-dev obs-studio obs-plugins
	libavcodec-dev libavutil-dev libavformat-dev libswscale-dev libswresample-dev ffmpeg
	libusbmuxd-dev libimobiledevice-dev libplist-dev libimobiledevice-utils libusbmuxd-tools
	xvfb xauth libegl-mesa0 libgl1-mesa-dri libegl1 libx11-dev
	imagemagick x11-apps xdotool
	stress-ng
	mmdebstrap curl ca-certificates
)
# Installed where the archive has them: the Qt 6 SVG image plug-in, without
# which OBS Studio built on Qt 6 draws no icons, check boxes or arrows (a
# package of its own since Qt 6.6; OBS built on Qt 5 has it in libqt5svg5).
optional=(qt6-svg-plugins)

if [ "${1:-}" = --list ]; then
	printf '%s\n' "${packages[@]}" "${optional[@]}"
	exit 0
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# The optional packages not installed yet that apt knows of.
optional_missing() {
	local p
	for p in "${optional[@]}"; do
		installed "$p" || ! apt-cache show --no-all-versions "$p" >/dev/null 2>&1 || echo "$p"
	done
}

missing=()
for p in "${packages[@]}"; do
	installed "$p" || missing+=("$p")
done
while IFS= read -r p; do missing+=("$p"); done < <(optional_missing)

if [ ${#missing[@]} -eq 0 ]; then
	exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
	SUDO=
elif command -v sudo >/dev/null; then
	SUDO=sudo
else
	echo "Missing Debian packages: ${missing[*]}" >&2
	echo "Install them as root (apt-get install ${missing[*]}), then run this again." >&2
	exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Fresh package lists may know optional packages the old ones did not.
while IFS= read -r p; do
	[[ " ${missing[*]} " == *" $p "* ]] || missing+=("$p")
done < <(optional_missing)
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
