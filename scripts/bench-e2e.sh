#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds and runs the end-to-end latency benchmark (bench/e2e): device send to
# OBS program output for the plug-in, OBS's Media Source and the floor, then
# many sources starting at once. Options go to the program (--help lists
# them; --quick takes about 30 s). Starts a private Xvfb when no display is
# set.
exec "$(dirname "$0")/bench-run.sh" bench-e2e bench/e2e/bench-e2e "$@"
