#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs a command in a root of another Debian release, with this source tree
# at the same path:
#   scripts/release-root.sh RELEASE [COMMAND...]
# e.g. scripts/release-root.sh trixie bash scripts/test.sh
# RELEASE is a suite or code name of Debian's archive (bookworm, trixie, sid,
# ...). Without a command it starts an interactive shell.
#
# The root is made once with mmdebstrap from the Debian mirror the host's apt
# uses (LUMAVEY_MIRROR overrides it), with scripts/setup.sh's packages
# installed by setup.sh itself inside it, and cached in LUMAVEY_ROOTS
# (/var/cache/lumavey/roots). Its name carries a hash of the release, the
# mirror and the package list: a changed list makes a new root, and the old
# ones of that release are removed once no run uses them. Making a root is
# locked, so callers that race wait for the first one's root.
#
# Every run gets the cached root under an overlay of its own (the cached
# root itself is never written; two runs at once do not see each other's
# files), in a mount and PID namespace of its own: every mount is private to
# it and goes away with its last process, also on failure or Ctrl-C. Builds
# made in the root go to build/RELEASE/ of this tree (seen as build/ inside
# the root), so build/asan in the root is build/RELEASE/asan here and never
# meets the host's build/asan.
#
# The environment inside is a clean one: PATH, HOME, TERM, LANG, CI, and
# every LUMAVEY_* variable of the caller, and LUMAVEY_RELEASE_ROOT names the
# release. Needs root (mmdebstrap, mounts).
set -euo pipefail

usage() {
	echo "usage: $0 RELEASE [COMMAND...]" >&2
	exit 2
}
[ $# -ge 1 ] || usage
release=$1
shift
[[ $release =~ ^[a-z][a-z0-9.-]*$ ]] || usage
[ "$(id -u)" -eq 0 ] || {
	echo "$0: making and entering a root needs root" >&2
	exit 1
}

src=$(cd "$(dirname "$0")/.." && pwd)
roots=${LUMAVEY_ROOTS:-/var/cache/lumavey/roots}
mkdir -p "$roots"

# The Debian mirror the host's apt reads (not its security archive).
mirror=${LUMAVEY_MIRROR:-}
if [ -z "$mirror" ]; then
	mirror=$(apt-get indextargets --format '$(LABEL) $(REPO_URI)' 2>/dev/null |
		awk '$1 == "Debian" { print $2; exit }')
	mirror=${mirror:-http://deb.debian.org/debian/}
fi
mirror=${mirror%/}

packages=$(bash "$src/scripts/setup.sh" --list)
# Bump when the way a root is made changes.
format=1
key=$(printf '%s\n' "$format" "$release" "$mirror" "$packages" | sha256sum | cut -c1-16)
name=$release-$key
root=$roots/$name

# in_namespace ROOTFS RUNDIR COMMAND...: sets ns_command to what runs COMMAND
# (by bash inside the root, from this tree) in new mount and PID namespaces,
# with /proc, /sys, /dev, a private /dev/shm, the host's resolv.conf and this
# tree mounted. With a
# RUNDIR, ROOTFS is not written: an overlay with its writable layer in RUNDIR
# is the root; without one (""), ROOTFS itself is.
in_namespace() {
	local rootfs=$1 rundir=$2
	shift 2
	local gitdir=
	gitdir=$(git -C "$src" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
	case "$gitdir" in "$src"/* | "") gitdir= ;; esac
	mkdir -p "$src/build/$release"
	local env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
		LANG=C.UTF-8 TERM="${TERM:-dumb}" DEBIAN_FRONTEND=noninteractive)
	[ -n "${CI:-}" ] && env+=(CI="$CI")
	local v
	while IFS= read -r v; do env+=("$v=${!v}"); done < <(compgen -e | grep '^LUMAVEY_' || true)
	env+=(LUMAVEY_RELEASE_ROOT="$release")
	ns_command=(unshare --mount --pid --fork --kill-child --propagation private --
		bash -euo pipefail -c '
			r=$1 run=$2 src=$3 release=$4 gitdir=$5
			shift 5
			if [ -n "$run" ]; then
				mkdir -p "$run/upper" "$run/work" "$run/root"
				mount -t overlay overlay -o "lowerdir=$r,upperdir=$run/upper,workdir=$run/work" "$run/root"
				r=$run/root
			fi
			mount -t proc proc "$r/proc"
			mount --rbind /sys "$r/sys"
			mount --rbind /dev "$r/dev"
			mount -t tmpfs -o mode=1777,nosuid,nodev shm "$r/dev/shm"
			if [ -L "$r/etc/resolv.conf" ] || [ ! -e "$r/etc/resolv.conf" ]; then
				rm -f "$r/etc/resolv.conf"
				: >"$r/etc/resolv.conf"
			fi
			mount --bind /etc/resolv.conf "$r/etc/resolv.conf"
			mkdir -p "$r$src"
			mount --rbind "$src" "$r$src"
			mount --bind "$src/build/$release" "$r$src/build"
			if [ -n "$gitdir" ]; then
				mkdir -p "$r$gitdir"
				mount --bind -o ro "$gitdir" "$r$gitdir"
			fi
			exec chroot "$r" /usr/bin/env -i "$@"
		' in-root "$rootfs" "$rundir" "$src" "$release" "$gitdir" "${env[@]}"
		bash -c 'cd "$0" && exec "$@"' "$src" "$@")
}

# Make the root unless it is there.
make_root() {
	[ -e "$root/.lumavey-root" ] && return 0
	exec 8>"$roots/$release.lock"
	if ! flock -n 8; then
		echo "release root: waiting for another caller making the $release root" >&2
		flock 8
	fi
	if [ -e "$root/.lumavey-root" ]; then
		exec 8>&-
		return 0
	fi
	local tmp=$roots/.make-$name
	rm -rf "$tmp"
	local opts=()
	# The archive's Release file of a suite can be older than its own
	# Valid-Until (unstable here): apt refuses it unless told not to check.
	local until
	until=$(curl -fsS -m 30 "$mirror/dists/$release/InRelease" 2>/dev/null |
		sed -n 's/^Valid-Until: //p' | head -n1 || true)
	if [ -n "$until" ] && [ "$(date -d "$until" +%s 2>/dev/null || echo 0)" -lt "$(date +%s)" ]; then
		echo "release root: $release's Release file expired on $until; not checking Valid-Until" >&2
		opts+=(--aptopt='Acquire::Check-Valid-Until "false"')
	fi
	local log=$roots/$name.log
	echo "release root: making $root from $mirror (log: $log)" >&2
	# mmdebstrap's own mounts stay in a namespace of their own, too.
	if ! {
		unshare --mount --propagation private -- \
			mmdebstrap --mode=root --variant=apt --components=main "${opts[@]}" \
			--include=ca-certificates "$release" "$tmp" "$mirror" &&
			printf '#!/bin/sh\nexit 101\n' >"$tmp/usr/sbin/policy-rc.d" &&
			chmod 755 "$tmp/usr/sbin/policy-rc.d" &&
			in_namespace "$tmp" "" bash -c 'bash scripts/setup.sh && apt-get clean' &&
			"${ns_command[@]}" 8>&- &&
			rm -f "$tmp/usr/sbin/policy-rc.d"
	} </dev/null >"$log" 2>&1; then
		tail -n 30 "$log" >&2
		rm -rf "$tmp"
		echo "release root: making the $release root failed; its log: $log" >&2
		exit 1
	fi
	printf '%s\n' "release=$release" "mirror=$mirror" "made=$(date -u +%FT%TZ)" >"$tmp/.lumavey-root"
	mv "$tmp" "$root"
	# Older roots of this release that no run holds any more.
	local old
	for old in "$roots/$release"-????????????????; do
		[ "$old" = "$root" ] || [ ! -d "$old" ] && continue
		(
			exec 7>"$old.use"
			flock -xn 7 && rm -rf "$old" "$old.use" "$old.log"
		) || true
	done
	exec 8>&-
}
make_root

# A run: the cached root, read only, under an overlay whose writable layer
# is removed afterwards. A signal to this script ends the namespace and with
# it every process and mount of the run. (In the background so that the trap
# runs at once; env gives back the SIGINT and SIGQUIT that bash takes from
# background commands.)
exec 9>"$root.use"
flock -s 9
run=$(mktemp -d "$roots/.run-$release-XXXXXX")
trap 'rm -rf "$run"' EXIT
[ $# -gt 0 ] || set -- bash -i
in_namespace "$root" "$run" "$@"
env --default-signal=INT,QUIT "${ns_command[@]}" <&0 9>&- &
child=$!
signalled=
for sig in INT TERM HUP; do
	trap "signalled=$sig; kill -KILL \$child 2>/dev/null || true" $sig
done
while :; do
	status=0
	{ wait $child; } 2>/dev/null || status=$?
	kill -0 $child 2>/dev/null || break
done
case $signalled in
INT) exit 130 ;;
TERM) exit 143 ;;
HUP) exit 129 ;;
esac
exit $status
