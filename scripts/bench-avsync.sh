#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds and runs the A/V sync benchmark (bench/avsync): the plug-in's offset
# between sound and picture at OBS's output, in Low and Normal, with the
# device clock true and 0.03 % fast, 10 minutes each by default (so about 40
# minutes in all). Options go to the program (--help lists them; for example
# --minutes 1). Starts a private Xvfb when no display is set.
exec "$(dirname "$0")/bench-run.sh" bench-avsync bench/avsync/bench-avsync "$@"
