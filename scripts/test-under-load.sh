#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The tests whose bounds are timed, under ThreadSanitizer, on a machine loaded
# three times its cores: stress-ng runs that many CPU stressors beside them
# for ROUNDS rounds (default 3), and every round must pass. Builds the tsan
# preset first; starts a private Xvfb when no display is set.
#   LUMAVEY_LOAD        CPU stressors (default 3 x nproc)
#   LUMAVEY_LOAD_TESTS  ctest regular expression of the tests to run
#   LUMAVEY_JOBS        parallel build and test jobs (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

rounds=${1:-3}
load=${LUMAVEY_LOAD:-$((3 * $(nproc)))}
jobs=${LUMAVEY_JOBS:-4}
tests=${LUMAVEY_LOAD_TESTS:-'NeverWaits|CameraSource\.|PluginTeardown|PluginStatusLog|PluginActivity|PluginSelection|PluginStatusSharedDevice|ObshostThreadTimes'}

xvfb_pid=
stress_pid=
cleanup() {
	[ -n "$stress_pid" ] && kill "$stress_pid" 2>/dev/null || true
	[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
	source scripts/xvfb.sh
	start_xvfb
fi

echo "=== tsan: build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"

echo "=== load: $load CPU stressors"
stress-ng --cpu "$load" --timeout 4h --quiet </dev/null >/dev/null 2>&1 &
stress_pid=$!

status=0
for round in $(seq 1 "$rounds"); do
	echo "=== round $round of $rounds"
	ctest --preset tsan -R "$tests" -j "$jobs" || status=1
done
exit $status
