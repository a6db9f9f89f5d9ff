#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds and runs the A/V sync benchmark (bench/avsync): the plug-in's offset
# between sound and picture at OBS's output, in Low and Normal, with the
# device clock true and 0.03 % fast, 10 minutes each by default (so about 40
# minutes in all). Options go to the program (--help lists them; for example
# --minutes 1). Starts a private Xvfb when no display is set.
set -euo pipefail
cd "$(dirname "$0")/.."

[ -d build/default ] || cmake --preset default >/dev/null
cmake --build --preset default -j 4 --target bench-avsync >/dev/null

xvfb_pid=
cleanup() {
	if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
	source scripts/xvfb.sh
	start_xvfb >&2
fi

build/default/bench/avsync/bench-avsync "$@"
