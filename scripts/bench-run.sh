#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds one benchmark program of the default preset and runs it with the
# remaining arguments, in a private Xvfb when no display is set.
#   scripts/bench-run.sh TARGET PATH-IN-BUILD [ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1 program=$2
shift 2

[ -d build/default ] || cmake --preset default >/dev/null
cmake --build --preset default -j 4 --target "$target" >/dev/null

xvfb_pid=
cleanup() {
	if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
	source scripts/xvfb.sh
	start_xvfb >&2
fi

"build/default/$program" "$@"
