#!/usr/bin/env bash
# Builds the module and the device simulator. (Starting OBS with the simulated
# device follows with the camera source.)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
