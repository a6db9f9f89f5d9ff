#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds and runs the end-to-end latency benchmark (bench/e2e): device send to
# OBS program output for the plug-in, OBS's Media Source and the floor, then
# many sources starting at once. Options go to the program (--help lists
# them; --quick takes about 30 s). Starts a private Xvfb when no display is
# set.
set -euo pipefail
cd "$(dirname "$0")/.."

[ -d build/default ] || cmake --preset default >/dev/null
cmake --build --preset default -j 4 --target bench-e2e >/dev/null

xvfb_pid=
cleanup() {
	if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
	source scripts/xvfb.sh
	start_xvfb >&2
fi

build/default/bench/e2e/bench-e2e "$@"
