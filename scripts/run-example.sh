#!/usr/bin/env bash
# Sets up a fresh machine, builds the default flavour and runs the main example:
# a full backup of a partition in use, incremental backups that copy only the
# changed chunks, and a clean reboot of the simulated machine between two of them.
# ZS_JOBS sets the build's parallel jobs (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${ZS_SKIP_SETUP:-0}" != 1 ]; then
	scripts/setup.sh
fi
cmake --preset default >/dev/null
cmake --build --preset default -j "${ZS_JOBS:-$(nproc)}"
cd build/default
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
# the second script is the next boot of the machine that the first one leaves in $state
./ksim --state "$state" ../../examples/incremental-backup.ksim
echo "--- the machine reboots ---"
./ksim --state "$state" ../../examples/incremental-backup-reboot.ksim
