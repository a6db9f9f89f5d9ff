#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian package, checked the way a user meets it:
#   1. built by scripts/package.sh, with its -dbgsym companion;
#   2. its control fields and contents read back with dpkg-deb, its changelog,
#      hardening and debug symbols, and lintian's verdict on both;
#   3. its libobs pin tried by dpkg in private databases (nothing installed):
#      beside libobs 29 it installs, beside 30 or 28 it is refused, and a
#      build for libobs 30 is refused beside 29;
#   4. installed on this machine with apt-get, and the real OBS Studio started
#      headless in a throw-away configuration: OBS's log must show the module
#      loaded from the packaged path and the source type created from the
#      scene (with LUMAVEY_DEVICESIM, a simulator program, also the stream);
#   5. purged, and nothing of it may be left.
# It checks the package of the Debian release it runs on (the host's, or one
# of scripts/release-root.sh's roots); what it needs there is in
# scripts/setup.sh.
# The machine is left as it was found, also on failure. Skipped (exit 0, with
# the reason) without root, when the package is installed already, when a
# copy of the module that no package owns would shadow the packaged one, or
# when installing it would pull in other packages.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

name=obs-lumavey-source
version=$(sed -n 's/^project(obs-lumavey-source VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

say() { echo "package check: $*"; }
skip() {
	say "SKIPPED: $*"
	exit 0
}
fail() {
	say "FAILED: $*" >&2
	exit 1
}

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
command -v dpkg-deb >/dev/null && command -v apt-get >/dev/null || skip "no dpkg/apt on this machine"

# One run at a time on a machine.
lock=/run/lock/obs-lumavey-source-package-check.lock
[ -d /run/lock ] || lock=/tmp/obs-lumavey-source-package-check.lock
exec 9>"$lock"
flock -w 900 9 || fail "another package check holds $lock"

bash scripts/setup.sh

# Where Debian's OBS keeps its modules and their data: beside its own ones.
# (No early-exiting reader at the end of a pipe in this script: with
# pipefail, the writer's SIGPIPE would fail it.)
obs_files=$(dpkg -L obs-plugins)
obs_plugin_dir=$(dirname "$(grep -m1 '/obs-plugins/[^/]*\.so$' <<<"$obs_files")")
obs_data_dir=$(dirname "$(dirname "$(grep -m1 '/obs/obs-plugins/[^/]*/locale$' <<<"$obs_files")")")
packaged_module=$obs_plugin_dir/$name.so
packaged_data=$obs_data_dir/$name

if dpkg-query -W -f '${Status}' "$name" 2>/dev/null | grep -q 'installed\|config-files\|unpacked'; then
	skip "$name is installed on this machine already; leaving it alone"
fi
# OBS loads every module it finds; a copy no package owns would load instead
# of, or beside, the packaged one.
for f in "$packaged_module" "$packaged_data" "/obs-plugins/64bit/$name.so"; do
	[ -e "$f" ] && skip "$f exists and no package owns it (remove it first: see README, Uninstall)"
done
unset OBS_PLUGINS_PATH OBS_PLUGINS_DATA_PATH

work=$(mktemp -d /tmp/lumavey-package-check.XXXXXX)
chmod 755 "$work" # apt reads the .deb as its own user
installed=false obs_pid= sim_pid= xvfb_pid=
cleanup() {
	local pid
	for pid in $obs_pid $sim_pid; do
		kill "$pid" 2>/dev/null || true
	done
	for pid in $obs_pid $sim_pid; do
		wait "$pid" 2>/dev/null || true
	done
	if $installed; then
		dpkg --purge "$name-dbgsym" "$name" >/dev/null 2>&1 || echo "package check: could not purge $name" >&2
	fi
	[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- 1. Build -----------------------------------------------------------------
say "building the package"
LUMAVEY_PACKAGE_DIR=$work/out bash scripts/package.sh deb >"$work/package.log" 2>&1 || {
	tail -30 "$work/package.log" >&2
	fail "scripts/package.sh failed"
}
arch=$(dpkg --print-architecture)
# The release names the version: ~debN on Debian N, ~sid on unstable and
# testing (no VERSION_ID there).
os_id=$(. /etc/os-release && echo "${ID:-}")
os_version=$(. /etc/os-release && echo "${VERSION_ID:-}")
suffix=
if [ "$os_id" = debian ]; then
	case $os_version in
	'') suffix="~sid" ;;
	*[!0-9]*) ;;
	*) suffix="~deb$os_version" ;;
	esac
fi
package_version=$version$suffix
deb=$work/out/${name}_${package_version}_${arch}.deb
dbgsym_deb=$work/out/${name}-dbgsym_${package_version}_${arch}.deb
for f in "$deb" "$dbgsym_deb"; do
	[ -f "$f" ] || fail "no $f after scripts/package.sh (made: $(ls "$work/out"))"
done

# --- 2. Control fields and contents ------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$name" ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$package_version" ] ||
	fail "Version: $(field Version), expected the project's $version with this release's \"$suffix\""
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Recommends)" = usbmuxd ] || fail "Recommends: $(field Recommends)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
# (A reader that stops early would kill dpkg-deb before it removes its
# temporary folder.)
summary=$(field Description)
[ -n "${summary%%$'\n'*}" ] || fail "no Description"
depends=$(field Depends)

# The pin: the libobs major and minor of the headers the module is built
# against, on the package that ships libobs here (libobs0 up to OBS 29,
# libobs0t64 since), and no other entry for that package.
obs_major=$(sed -n 's/^#define LIBOBS_API_MAJOR_VER \([0-9]*\)/\1/p' /usr/include/obs/obs-config.h)
obs_minor=$(sed -n 's/^#define LIBOBS_API_MINOR_VER \([0-9]*\)/\1/p' /usr/include/obs/obs-config.h)
libobs_package=$(dpkg -S "$(readlink -f /usr/lib/"$(dpkg-architecture -qDEB_HOST_MULTIARCH)"/libobs.so.0)" | cut -d: -f1)
pin="$libobs_package (>= $obs_major.$obs_minor), $libobs_package (<< $((obs_major + 1))~)"
case "$depends" in *"$pin"*) ;; *) fail "Depends lacks \"$pin\": $depends" ;; esac
libobs_entries=$(echo "$depends" | tr ',' '\n' | grep -c "^ *$libobs_package\b" || true)
[ "$libobs_entries" = 2 ] || fail "Depends names $libobs_package other than in the pin: $depends"

# Every library the module links is in Depends, through the package that
# ships it (what dpkg-shlibdeps found).
# The package that owns a file, by its path or its real path (with merged
# /usr, dpkg may know either /lib/... or /usr/lib/...).
owner_of() {
	local real p
	real=$(readlink -f "$1")
	for p in "$1" "$real" "${real#/usr}" "/usr${1#/usr}"; do
		dpkg -S "$p" 2>/dev/null | sed -n '1s/[:,].*//p' | grep . && return 0
	done
	return 1
}
dpkg-deb -x "$deb" "$work/tree"
module=$work/tree$packaged_module
[ -f "$module" ] || fail "the package has no $packaged_module"
depends_names=$(echo "$depends" | tr ',|' '\n\n' | awk '{ print $1 }')
for soname in $(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
	lib=$(ldconfig -p | awk -v s="$soname" '$1 == s && !found { print $NF; found = 1 }')
	[ -n "$lib" ] || fail "$soname, needed by the module, is not on this machine"
	owner=$(owner_of "$lib") || fail "no package owns $lib ($soname)"
	grep -qxF -- "$owner" <<<"$depends_names" || fail "Depends lacks $owner (for $soname): $depends"
done

# Exactly the module, its data, the copyright notice and the changelog, owned
# by root, not executable.
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)
want=$( {
	echo "-rw-r--r-- root/root .$packaged_module"
	echo "-rw-r--r-- root/root ./usr/share/doc/$name/copyright"
	echo "-rw-r--r-- root/root ./usr/share/doc/$name/changelog.gz"
	(cd plugin/data && find . -type f | sed "s|^\./|-rw-r--r-- root/root .$packaged_data/|")
} | sort)
[ "$got" = "$want" ] || fail "package contents:
$got
expected:
$want"
cmp -s packaging/copyright "$work/tree/usr/share/doc/$name/copyright" || fail "copyright differs from packaging/copyright"

# The changelog: Debian's format, newest entry this very version.
gzip -dc "$work/tree/usr/share/doc/$name/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version) ||
	fail "dpkg-parsechangelog cannot read the packaged changelog"
[ "$changelog_version" = "$package_version" ] ||
	fail "the changelog's newest entry is $changelog_version, the package is $package_version"

# Built with the hardening flags: bound at load time, fortified calls.
dynamic=$(readelf -d "$module")
grep -q 'FLAGS.*BIND_NOW' <<<"$dynamic" || fail "the module is not linked with -z now"
symbols=$(readelf --dyn-syms -W "$module")
fortified=$(grep -v __stack_chk_fail <<<"$symbols" | grep ' __[a-z_]*_chk@' || true)
[ -n "$fortified" ] || fail "the module calls no fortified function (built without _FORTIFY_SOURCE?)"
sections=$(readelf -S -W "$module")
! grep -q ' \.debug_info ' <<<"$sections" || fail "the packaged module still carries its debug information"

# The debug symbols: the module's build ID names the file, which holds the
# debug information the module lost.
dbgsym_field() { dpkg-deb -f "$dbgsym_deb" "$1"; }
build_id=$(readelf -n "$module" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
[ -n "$build_id" ] || fail "the module has no build ID"
[ "$(dbgsym_field Package)" = "$name-dbgsym" ] || fail "dbgsym Package: $(dbgsym_field Package)"
[ "$(dbgsym_field Version)" = "$package_version" ] || fail "dbgsym Version: $(dbgsym_field Version)"
[ "$(dbgsym_field Depends)" = "$name (= $package_version)" ] || fail "dbgsym Depends: $(dbgsym_field Depends)"
[ "$(dbgsym_field Build-Ids)" = "$build_id" ] || fail "dbgsym Build-Ids: $(dbgsym_field Build-Ids), the module's is $build_id"
dpkg-deb -x "$dbgsym_deb" "$work/dbgsym"
debug_file=/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
[ -f "$work/dbgsym$debug_file" ] || fail "the dbgsym package has no $debug_file: $(dpkg-deb -c "$dbgsym_deb")"
sections=$(readelf -S -W "$work/dbgsym$debug_file")
grep -q ' \.debug_info ' <<<"$sections" || fail "$debug_file holds no debug information"
[ "$(readelf -n "$work/dbgsym$debug_file" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')" = "$build_id" ] ||
	fail "$debug_file is not the module's"
say "control fields and contents as expected"
dpkg-deb -f "$deb" | sed 's/^/    /'

# lintian, pedantic and with its informational tags: none may be left.
lintian_out=$(lintian --pedantic --display-info --display-experimental --fail-on none "$deb" "$dbgsym_deb" 2>&1 |
	grep -v '^running with root privileges' || true)
lintian_version=$(lintian --version)
[ -z "$lintian_out" ] || fail "lintian ($lintian_version) on the packages:
$lintian_out"
say "lintian ($lintian_version, --pedantic --display-info): no tags"

# --- 3. The libobs pin, tried by dpkg in private databases -------------------
# A private dpkg root whose database is this machine's, with libobs at the
# given version (or as it is).
private_root() { # dir, libobs version or ""
	mkdir -p "$1/var/lib/dpkg/updates" "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/triggers"
	: >"$1/var/lib/dpkg/available"
	awk -v pkg="$libobs_package" -v ver="$2" 'BEGIN { RS = ""; ORS = "\n\n" }
		ver != "" && $0 ~ ("(^|\n)Package: " pkg "\n") { sub(/\nVersion: [^\n]*/, "\nVersion: " ver) }
		{ print }' /var/lib/dpkg/status >"$1/var/lib/dpkg/status"
}
try_install() { # label, libobs version or "", .deb, expected result (installs|refused)
	local dir=$work/dpkg-$RANDOM result
	private_root "$dir" "$2"
	if dpkg --root="$dir" --force-script-chrootless -i "$3" >"$dir.log" 2>&1; then
		result=installs
	else
		result=refused
	fi
	grep -q "depends on $libobs_package" "$dir.log" && [ $result = installs ] && result="installs, but complains"
	[ "$result" = "$4" ] || {
		grep -v 'files list file for package' "$dir.log" >&2
		fail "$1: $result, expected $4"
	}
	say "$1: $result$( [ "$result" = refused ] && grep -m1 'Version of' "$dir.log" | sed 's/^ */ (/; s/$/)/')"
	rm -rf "$dir" "$dir.log"
}
real_libobs=$(dpkg-query -W -f '${Version}' "$libobs_package")
try_install "beside $libobs_package $real_libobs" "" "$deb" installs
try_install "beside $libobs_package $((obs_major + 1)).0.0+dfsg-1" "$((obs_major + 1)).0.0+dfsg-1" "$deb" refused
try_install "beside $libobs_package $((obs_major + 1)).0.0~rc1-1" "$((obs_major + 1)).0.0~rc1-1" "$deb" refused
try_install "beside $libobs_package $((obs_major - 1)).1.3+dfsg-1" "$((obs_major - 1)).1.3+dfsg-1" "$deb" refused

# The reverse: what a build against the next major would depend on, on a
# package of its own.
next_pin=$(cmake -DLIBOBS_PACKAGE="$libobs_package" -DLIBOBS_VERSION="$((obs_major + 1)).0.0" \
	-P cmake/LibobsDepends.cmake 2>&1)
mkdir -p "$work/next/DEBIAN"
cat >"$work/next/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: all
Maintainer: $(field Maintainer)
Depends: $next_pin
Description: the same package built for libobs $((obs_major + 1))
EOF
dpkg-deb --root-owner-group --build "$work/next" "$work/next.deb" >/dev/null
try_install "a build for libobs $((obs_major + 1)) ($next_pin) beside $real_libobs" "" "$work/next.deb" refused
try_install "a build for libobs $((obs_major + 1)) beside $((obs_major + 1)).0.0+dfsg-1" \
	"$((obs_major + 1)).0.0+dfsg-1" "$work/next.deb" installs

# --- 4. Install it here and start OBS Studio ---------------------------------
before=$(dpkg-query -W -f '${Package}:${Architecture} ${Version} ${Status}\n' | sort)
plan=$(apt-get install -s --no-install-recommends "$deb" "$dbgsym_deb" 2>&1 | sed -n 's/^Inst \([^ ]*\).*/\1/p' | sort)
[ "$plan" = "$(printf '%s\n' "$name" "$name-dbgsym" | sort)" ] ||
	skip "installing it would also install: $(echo "$plan" | grep -vx "$name\|$name-dbgsym" | tr '\n' ' ')"
say "installing $deb and its debug symbols"
installed=true
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 \
	"$deb" "$dbgsym_deb" </dev/null >"$work/apt.log" 2>&1 || {
	cat "$work/apt.log" >&2
	fail "apt-get install failed"
}
dpkg-query -W -f '${Status}' "$name" | grep -q 'install ok installed' || fail "not installed after apt-get"
files=$(dpkg -L "$name" "$name-dbgsym")
[ -f "$packaged_module" ] || fail "no $packaged_module after installing"
[ -f "$debug_file" ] || fail "no $debug_file after installing"

if [ -z "${DISPLAY:-}" ]; then
	source scripts/xvfb.sh
	start_xvfb >/dev/null
fi
home=$work/home
config=$home/.config/obs-studio
mkdir -p "$home"
source scripts/obs-config.sh
write_obs_config "$config"

if [ -n "${LUMAVEY_DEVICESIM:-}" ]; then
	sock=$work/usbmuxd.sock
	sim_udid=00008030-001A2B3C4D5E6F70
	"$LUMAVEY_DEVICESIM" --socket "$sock" --device "$sim_udid,Package iPhone" --quiet \
		>"$work/devicesim.log" 2>&1 &
	sim_pid=$!
	for _ in $(seq 100); do
		[ -S "$sock" ] && break
		sleep 0.1
	done
	[ -S "$sock" ] || fail "the simulator did not start: $(cat "$work/devicesim.log")"
	export USBMUXD_SOCKET_ADDRESS=UNIX:$sock
fi

say "starting OBS Studio ($(obs --version 2>/dev/null | tail -1)) on $DISPLAY"
# --verbose: OBS's log file also takes the debug-level lines.
(cd "$work" && HOME=$home XDG_CONFIG_HOME=$home/.config exec obs --disable-updater --multi --verbose \
	--disable-missing-files-check --profile Demo --collection Demo) >"$work/obs.out" 2>&1 &
obs_pid=$!

# OBS's own log file, in the configuration's logs folder.
obs_log() { local newest; newest=$(ls -t "$config"/logs/*.txt 2>/dev/null || true); echo "${newest%%$'\n'*}"; }
wait_for_log() { # seconds, fixed string
	local deadline=$((SECONDS + $1)) log
	while [ $SECONDS -lt $deadline ]; do
		log=$(obs_log)
		[ -n "$log" ] && grep -qF -- "$2" "$log" && return 0
		kill -0 "$obs_pid" 2>/dev/null || return 1
		sleep 0.5
	done
	return 1
}
wait_for_log 90 "[obs-lumavey-plugin] Creating instance of plugin!" || {
	tail -40 "$work/obs.out" >&2
	fail "OBS did not create the camera source from the scene (its log: $(obs_log))"
}
if [ -n "$sim_pid" ]; then
	deadline=$((SECONDS + 30))
	until grep -q '^DeviceConnection::setState: 2' "$work/obs.out"; do
		[ $SECONDS -lt $deadline ] || fail "the packaged module did not connect to the simulated device"
		sleep 0.5
	done
fi
log=$(obs_log)

if git -C "$root" rev-parse --short=12 HEAD >/dev/null 2>&1; then
	revision=$(git -C "$root" rev-parse --short=12 HEAD)
	[ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ] && revision=$revision-dirty
else
	revision=unknown
fi
expect_line() {
	grep -qF -- "$1" "$log" || fail "OBS's log lacks \"$1\" ($log):
$(grep -i lumavey "$log")"
}
expect_line "Loading Lumavey Plugin (version $version)"
expect_line "Lumavey Plugin $version, git revision $revision, loaded from $packaged_module"
for bad in "Lumavey Plugin: another copy" "'lumavey-source' not found" "Source 'lumavey-source' already exists" \
	"obs_source_info with size"; do
	! grep -qF -- "$bad" "$log" || fail "OBS's log says: $(grep -F -- "$bad" "$log")"
done
[ "$(grep -cF "Loading Lumavey Plugin" "$log")" = 1 ] || fail "the module loaded more than once"
# libobs lists the modules it loaded.
loaded_modules=$(sed -n '/Loaded Modules:/,/: -----/p' "$log")
grep -q " $name.so$" <<<"$loaded_modules" || fail "$name.so is not among OBS's loaded modules"
say "OBS's log ($log):"
grep -E "Lumavey|lumavey|Loaded Modules" "$log" | sed 's/^/    /'
[ -n "$sim_pid" ] && say "the camera source connected to the simulated device: $(grep -m1 -o "^Did Add device $sim_udid" "$work/obs.out")"

kill "$obs_pid" 2>/dev/null || true
for _ in $(seq 50); do
	kill -0 "$obs_pid" 2>/dev/null || break
	sleep 0.2
done
kill -KILL "$obs_pid" 2>/dev/null || true
wait "$obs_pid" 2>/dev/null || true
obs_pid=

# --- 5. Remove it: nothing may be left ---------------------------------------
say "purging $name and $name-dbgsym"
dpkg --purge "$name-dbgsym" "$name" >"$work/purge.log" 2>&1 || {
	cat "$work/purge.log" >&2
	fail "dpkg --purge failed"
}
installed=false
for p in "$name" "$name-dbgsym"; do
	! dpkg-query -W "$p" >/dev/null 2>&1 || fail "dpkg still knows $p after the purge"
done
left=$(for f in $files "$packaged_data" "/usr/share/doc/$name" "/usr/share/doc/$name-dbgsym"; do
	[ "$f" = /. ] && continue
	# Folders shared with other packages (/usr, the OBS folders) stay.
	[ -d "$f" ] && [ -n "$(dpkg -S "$f" 2>/dev/null)" ] && continue
	[ -e "$f" ] || [ -L "$f" ] && echo "$f"
done || true)
[ -z "$left" ] || fail "left behind: $left"
ls /var/lib/dpkg/info/"$name".* /var/lib/dpkg/info/"$name":* /var/lib/dpkg/info/"$name"-dbgsym[.:]* >/dev/null 2>&1 &&
	fail "dpkg's records of $name are left: $(ls /var/lib/dpkg/info/ | grep "^$name")"
after=$(dpkg-query -W -f '${Package}:${Architecture} ${Version} ${Status}\n' | sort)
[ "$before" = "$after" ] || fail "the installed packages differ from before: $(diff <(echo "$before") <(echo "$after"))"
say "purged: none of its $(echo "$files" | wc -l) paths left, the installed packages as before"
say "passed"
