#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs what is needed, then builds and runs every test: the whole suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded tests
# under ThreadSanitizer, then the fuzz targets for a minute each, then the
# Debian package check (scripts/package-check.sh). Starts a private Xvfb when
# no display is set. LUMAVEY_JOBS caps the parallel jobs (on a shared machine).
#
# Then the same tree against the other Debian releases' libraries, each in a
# root of its own (scripts/release-root.sh): the AddressSanitizer build, the
# tests that load the module or the test host into that release's real libobs
# (ctest labels plugin, status, obshost and soak) and the package check.
# LUMAVEY_RELEASES names them ("trixie sid"; "none" or empty leaves them out),
# LUMAVEY_RELEASE_TEST_LABELS picks their tests (a ctest label expression).
# LUMAVEY_TEST_LABELS limits the tests of any run to the labels given.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=${LUMAVEY_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8

xvfb_pid=
cleanup() {
	[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
	source scripts/xvfb.sh
	start_xvfb
fi

presets=${LUMAVEY_TEST_PRESETS:-asan tsan}
status=0

# At the end of a run with failing tests: each failed test and the first
# lines that say why (GoogleTest's failures, the soak's FAIL lines), so that
# the tail of a long run's output tells what went wrong.
recap_failures() {
	local name=$1 dir=$2/Testing/Temporary
	[ -s "$dir/LastTestsFailed.log" ] || return 0
	echo "--- $name: failed tests"
	sed 's/^[0-9]*:/  /' "$dir/LastTestsFailed.log"
	grep -E -A3 '(: Failure$|^FAIL +[0-9.]+ s \[)' "$dir/LastTest.log" | head -n 60 || true
}
for preset in $presets; do
	echo "=== $preset: build"
	cmake --preset "$preset" >/dev/null
	cmake --build --preset "$preset" -j "$jobs"
	echo "=== $preset: test"
	labels=()
	[ -n "${LUMAVEY_TEST_LABELS:-}" ] && labels=(-L "$LUMAVEY_TEST_LABELS")
	rm -f "build/$preset/Testing/Temporary/LastTestsFailed.log"
	ctest --preset "$preset" -j "$jobs" "${labels[@]}" || status=1
done

# The fuzz targets, LUMAVEY_FUZZ_SECONDS (60) each, both at once; 0 skips
# them. The packet path runs every check (tests/fuzz/packet_path_fuzzer.cpp
# lists them); LUMAVEY_FUZZ_CHECKS picks others.
fuzz_seconds=${LUMAVEY_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" != 0 ]; then
	echo "=== fuzz: $fuzz_seconds s a target"
	LUMAVEY_FUZZ_CHECKS=${LUMAVEY_FUZZ_CHECKS:-picture,sequence,keyframe,bit-exact,sound,layout} \
		bash scripts/fuzz.sh "$fuzz_seconds" || status=1
fi

# The Debian package: built, installed, loaded by the real OBS Studio and
# removed again (needs root; LUMAVEY_PACKAGE_CHECK=0 leaves it out).
if [ "${LUMAVEY_PACKAGE_CHECK:-1}" != 0 ]; then
	echo "=== package"
	devicesim=
	for preset in $presets; do
		[ -x "build/$preset/tools/devicesim/devicesim" ] && devicesim=$PWD/build/$preset/tools/devicesim/devicesim && break
	done
	LUMAVEY_JOBS=$jobs LUMAVEY_DEVICESIM=$devicesim bash scripts/package-check.sh || status=1
fi

# (None from inside a release's root.)
default_releases="trixie sid"
[ -n "${LUMAVEY_RELEASE_ROOT:-}" ] && default_releases=
releases=${LUMAVEY_RELEASES-$default_releases}
[ "$releases" = none ] && releases=
if [ -n "$releases" ] && [ "$(id -u)" -ne 0 ]; then
	echo "=== other releases ($releases): SKIPPED, making and entering their roots needs root"
	releases=
fi
for release in $releases; do
	echo "=== $release"
	start=$SECONDS
	if LUMAVEY_RELEASES=none LUMAVEY_TEST_PRESETS=asan LUMAVEY_FUZZ_SECONDS=0 LUMAVEY_JOBS=$jobs \
		LUMAVEY_TEST_LABELS=${LUMAVEY_RELEASE_TEST_LABELS:-plugin|status|obshost|soak} \
		bash scripts/release-root.sh "$release" bash scripts/test.sh; then
		echo "=== $release: passed in $((SECONDS - start)) s"
	else
		echo "=== $release: FAILED after $((SECONDS - start)) s"
		status=1
	fi
done
if [ "$status" != 0 ]; then
	echo "=== failures"
	for preset in $presets; do
		recap_failures "$preset" "build/$preset"
	done
	for release in $releases; do
		recap_failures "$release asan" "build/$release/asan"
	done
fi
exit $status
