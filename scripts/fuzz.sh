#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer +
# UndefinedBehaviorSanitizer; the fuzz preset) and runs both at once for
# SECONDS each (default 60):
#
#   scripts/fuzz.sh [SECONDS]
#
# Inputs that find something new are kept in build/fuzz/corpus/TARGET; the
# seed corpus the build makes from the simulator's streams is read beside
# it. A finding (crash, sanitizer report, failed check, an input running
# longer than 30 s, more than 2 GB resident or one allocation above 1 GB) is
# written to build/fuzz/findings/ and fails the script; run the target on
# that file to reproduce it. The packet path's checks are picked with
# LUMAVEY_FUZZ_CHECKS (tests/fuzz/packet_path_fuzzer.cpp lists them).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

seconds=${1:-60}
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

build=build/fuzz
mkdir -p "$build/findings" "$build/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=0:detect_odr_violation=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/sanitizer/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# run TARGET SEEDS MAX_LEN
run() {
	local target=$1 seeds=$2 maxLen=$3
	mkdir -p "$build/corpus/$target"
	"$build/tests/fuzz/$target" -max_total_time="$seconds" -max_len="$maxLen" -timeout=30 \
		-rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1 \
		-artifact_prefix="$build/findings/$target-" \
		"$build/corpus/$target" "$build/tests/fuzz/seeds/$seeds" >"$build/logs/$target.log" 2>&1
}

targets=(framing-fuzzer packet-path-fuzzer)
run framing-fuzzer framing 65536 &
pids=($!)
run packet-path-fuzzer packet-path 65536 &
pids+=($!)

status=0
for i in "${!targets[@]}"; do
	target=${targets[$i]}
	log=$build/logs/$target.log
	if wait "${pids[$i]}"; then
		echo "=== $target: nothing found in ${seconds} s"
		grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true
		grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
	else
		status=1
		echo "=== $target: FINDING (full log: $log)"
		grep -E 'check failed|^==[0-9]+==ERROR|^SUMMARY|runtime error|Test unit written|out-of-memory|timeout' "$log" |
			head -20 || true
	fi
done
exit $status
