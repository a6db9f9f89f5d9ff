#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# LUMAVEY_MODULE_ONLY=ON configures the module alone: none of the tools',
# tests' or benchmarks' dependencies is looked for (GoogleTest, Google
# Benchmark, libX11), and no target but the module's libraries is
# generated.
# Arguments: source dir, CMake generator.
set -euo pipefail
source=$1 generator=$2

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
cmake -S "$source" -B "$build" -G "$generator" -DLUMAVEY_MODULE_ONLY=ON >"$build/configure.log" 2>&1 || {
	cat "$build/configure.log" >&2
	fail "configuring the module alone failed"
}

looked_for=$(grep -E '^(GTest_DIR|GTEST_[A-Z_]*|benchmark_DIR|X11_X11_LIB):' \
	"$build/CMakeCache.txt" || true)
[ -z "$looked_for" ] || fail "a module-only configure looked for:
$looked_for"

# Targets named in the build, without the folders' utility targets and files.
targets=$(cmake --build "$build" --target help | sed -n 's/^\([^ :]*\): .*/\1/p; s/^\.\.\. \([^ ]*\).*/\1/p' |
	grep -v '[/.]' | grep -Evx 'all|clean|help|install|list_install_components|package|package_source|edit_cache|rebuild_cache' |
	sort -u)
others=$(grep -Evx 'lumavey-[a-z]*|obs-lumavey-source|user-tarball|debian-package' <<<"$targets" || true)
[ -z "$others" ] || fail "a module-only build has the targets
$others"
grep -qx obs-lumavey-source <<<"$targets" || fail "a module-only build lacks the module"
echo "module-only configure: no tool, test or benchmark dependency, $(echo "$targets" | wc -l) targets"
