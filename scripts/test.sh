#!/usr/bin/env bash
# Sets up a fresh machine, then builds and tests every CI flavour:
# default, asan, tsan, i386 and the older kernel series and releases. Any failure ends the run with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

flavours=${ZS_FLAVOURS:-"default asan tsan i386 series-2.6.9 series-2.6.18 series-2.6.32 release-1.0.0 release-1.0.1"}
jobs=${ZS_JOBS:-$(nproc)}
# The long stress runs (label stress) have their own run: ZS_STRESS=1 adds them.
# Their short forms are part of every flavour's suite.
stress="-LE stress"
if [ "${ZS_STRESS:-0}" = 1 ]; then
	stress=""
fi
for f in $flavours; do
	echo "=== $f ==="
	cmake --preset "$f" -DZS_WERROR=ON >/dev/null
	cmake --build --preset "$f" -j "$jobs"
	ctest --preset "$f" -j "$jobs" $stress
done
echo "all flavours passed"
