#!/usr/bin/env bash
# Sets up a fresh machine, builds the default flavour and runs the main example:
# a snapshot of a partition copied with dd while the partition keeps changing.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${ZS_SKIP_SETUP:-0}" != 1 ]; then
	scripts/setup.sh
fi
cmake --preset default >/dev/null
cmake --build --preset default -j "${ZS_JOBS:-$(nproc)}"
cd build/default
./ksim "../../examples/snapshot.ksim"
