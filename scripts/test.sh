#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test: the whole suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded tests
# under ThreadSanitizer. Starts a private Xvfb when no display is set.
# LUMAVEY_JOBS caps the parallel jobs (on a shared machine).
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
for preset in $presets; do
	echo "=== $preset: build"
	cmake --preset "$preset" >/dev/null
	cmake --build --preset "$preset" -j "$jobs"
	echo "=== $preset: test"
	ctest --preset "$preset" -j "$jobs" || status=1
done
exit $status
