#!/usr/bin/env bash
# Sets everything up and runs the main job: the command-line client's demo
# against the bundled local activation service.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec build/tools/zelcomms demo "$@"
