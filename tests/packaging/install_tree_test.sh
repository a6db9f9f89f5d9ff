#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What "cmake --install" puts where: under a DESTDIR with a foreign prefix,
# under a plain --prefix, and under a DESTDIR with the configured prefix, the
# tree holds exactly the module, its data files and the copyright notice, and
# nothing lands outside it. With the prefix of libobs itself the module and
# data go where that OBS looks for them.
#
# Arguments: build dir, source dir, configured prefix, module dir, data dir and
# doc dir (relative to the prefix), libobs's prefix, module dir and data dir.
set -euo pipefail
build=$1 source=$2 prefix=$3 plugin_dir=$4 data_dir=$5 doc_dir=$6
obs_prefix=$7 obs_plugin_dir=$8 obs_data_dir=$9

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

# With the prefix of the libobs it is built against, the module and its data
# go into that OBS's own folders.
if [ "$prefix" = "$obs_prefix" ]; then
	[ "$prefix/$plugin_dir" = "$obs_plugin_dir" ] ||
		fail "module folder $prefix/$plugin_dir, but OBS loads modules from $obs_plugin_dir"
	[ "$prefix/$data_dir" = "$obs_data_dir/obs-lumavey-source" ] ||
		fail "data folder $prefix/$data_dir, but OBS reads it from $obs_data_dir/obs-lumavey-source"
fi
for d in "$plugin_dir" "$data_dir" "$doc_dir"; do
	case $d in /*) fail "install folder $d is absolute: it ignores the prefix" ;; esac
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The files expected under a prefix, sorted.
expected() {
	{
		echo "$1/$plugin_dir/obs-lumavey-source.so"
		echo "$1/$doc_dir/copyright"
		(cd "$source/plugin/data" && find . -type f | sed "s|^\./|$1/$data_dir/|")
	} | sort
}

# Installs with the given environment and arguments, then compares the tree
# under $root with the files expected under $root$under.
check_install() { # label, root, under, cmake --install arguments...
	local label=$1 root=$2 under=$3
	shift 3
	cmake --install "$build" "$@" >"$work/install.log" 2>&1 || {
		cat "$work/install.log" >&2
		fail "$label: cmake --install failed"
	}
	local got want
	got=$( (find "$root" -type f -o -type l) | sort)
	want=$(expected "$root$under")
	[ "$got" = "$want" ] || fail "$label: installed
$got
expected
$want"
	# The install's own account (its manifest leaves DESTDIR out) names the
	# same files.
	local listed
	listed=$(sort "$build/install_manifest.txt")
	[ -n "${DESTDIR:-}" ] && listed=$(echo "$listed" | sed "s|^|$DESTDIR|")
	[ "$listed" = "$want" ] || fail "$label: the install manifest lists
$listed"

	local module=$root$under/$plugin_dir/obs-lumavey-source.so
	[ "$(stat -c %a "$module")" = 644 ] || fail "$label: module mode $(stat -c %a "$module"), expected 644"
	readelf -d "$module" | grep -E 'R(UN)?PATH' >/dev/null && fail "$label: the module carries a run path: $(readelf -d "$module" | grep -E 'R(UN)?PATH')"
	# (grep reads it all: with pipefail, an early exit would fail readelf's write.)
	readelf --dyn-syms -W "$module" | grep ' obs_module_load$' >/dev/null || fail "$label: obs_module_load not exported"
	cmp -s "$source/plugin/data/locale/en-US.ini" "$root$under/$data_dir/locale/en-US.ini" ||
		fail "$label: en-US.ini differs from the source"
	echo "$label: $(echo "$got" | wc -l) files, as expected"
}

# A foreign prefix inside a DESTDIR first: a destination that ignored the
# prefix would land in $work/d1/usr here, not on the system.
DESTDIR=$work/d1 check_install "DESTDIR + --prefix /opt/obs" "$work/d1" /opt/obs --prefix /opt/obs
check_install "--prefix DIR" "$work/p" "" --prefix "$work/p"
DESTDIR=$work/d2 check_install "DESTDIR with prefix $prefix" "$work/d2" "$prefix"
