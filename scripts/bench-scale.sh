#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Memory and scale of many sources, measured from outside the module:
#   1. bench-cycles: 200 create/destroy cycles of a streaming source, the
#      plug-in beside OBS's Media Source, each in an OBS host of its own;
#   2. bench-e2e's start-up test, 16 sources of 1080p30 created together,
#      pinned to 4 cores with taskset, run several times: the packets the
#      decoders' overload rule dropped in each run, their minimum and median.
# Builds both programs (preset default) and starts a private Xvfb when no
# display is set.
#   scripts/bench-scale.sh [--runs N] [--cores N] [--sources N] [--cycles N] [--only cycles|startup]
#                          [--module PATH]
# Further options after "--" go to bench-cycles.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=6 cores=4 sources=16 cycles=200 only= module=()
while [ $# -gt 0 ]; do
	case $1 in
	--runs) runs=$2; shift 2 ;;
	--cores) cores=$2; shift 2 ;;
	--sources) sources=$2; shift 2 ;;
	--cycles) cycles=$2; shift 2 ;;
	--only) only=$2; shift 2 ;;
	--module) module=(--module "$2"); shift 2 ;;
	--) shift; break ;;
	-h | --help) sed -n '3,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
	*) echo "bench-scale: unknown option $1" >&2; exit 2 ;;
	esac
done

[ -d build/default ] || cmake --preset default >/dev/null
cmake --build --preset default -j 4 --target bench-cycles bench-e2e >/dev/null

xvfb_pid=
cleanup() {
	if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
	source scripts/xvfb.sh
	start_xvfb >&2
fi

echo "machine: $(nproc) cores; $(uptime)"
status=0
if [ -z "$only" ] || [ "$only" = cycles ]; then
	build/default/bench/cycles/bench-cycles --cycles "$cycles" "${module[@]}" "$@" || status=$?
fi

if [ -z "$only" ] || [ "$only" = startup ]; then
	# The first N CPUs this shell may run on.
	cpus=$(python3 -c "import os; print(','.join(map(str, sorted(os.sched_getaffinity(0))[:$cores])))")
	echo
	echo "start-up: $sources sources of 1920x1080@30 together, on CPUs $cpus, $runs runs"
	drops=()
	for run in $(seq 1 "$runs"); do
		out=$(taskset -c "$cpus" build/default/bench/e2e/bench-e2e --only startup --sources "$sources" "${module[@]}" \
			--size 1920x1080 --startup-fps 30 2>/dev/null) || status=$?
		line=$(grep -m1 'overload drops' <<<"$out" || true)
		# "... N in all S s; overload events E"
		dropped=$(sed -n 's/.* \([0-9]*\) in all .*/\1/p' <<<"$line")
		events=$(sed -n 's/.*overload events \([0-9]*\).*/\1/p' <<<"$line")
		echo "  run $run: ${dropped:-?} packets dropped, ${events:-?} overload events; load $(cut -d' ' -f1 /proc/loadavg)"
		grep -E '^  (first hand-off:|steady state|CPU:)' <<<"$out" | sed 's/^ */    /' || true
		drops+=("${dropped:-0}")
	done
	sorted=($(printf '%s\n' "${drops[@]}" | sort -n))
	echo "  packets dropped per run: ${drops[*]}; min ${sorted[0]}, median ${sorted[$((${#sorted[@]} / 2))]}," \
		"runs with drops $(printf '%s\n' "${drops[@]}" | grep -vc '^0$' || true) of $runs"
fi
exit "$status"
