#!/usr/bin/env bash
# Sets up a fresh machine, then builds and tests every CI flavour:
# default, bench (no debug checks), asan, tsan, i386, the older kernel series and releases, and a bounded run of every
# fuzz target (ZS_FUZZ_SECONDS each, 20 by default). Any failure ends the run with a non-zero status.
#   ZS_FLAVOURS="default tsan"  the flavours (presets) to build and test
#   ZS_JOBS=4                   parallel build and test jobs (default: every CPU)
#   ZS_SKIP_SETUP=1             do not check or install packages (a user who is not root)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${ZS_SKIP_SETUP:-0}" != 1 ]; then
	scripts/setup.sh
fi

flavours=${ZS_FLAVOURS:-"default bench asan tsan i386 series-2.6.9 series-2.6.18 series-2.6.32 release-1.0.0 release-1.0.1 fuzz"}
fuzz_seconds=${ZS_FUZZ_SECONDS:-20}
jobs=${ZS_JOBS:-$(nproc)}
for f in $flavours; do
	echo "=== $f ==="
	cmake --preset "$f" -DZS_FUZZ_SECONDS="$fuzz_seconds" >/dev/null
	cmake --build --preset "$f" -j "$jobs"
	ctest --preset "$f" -j "$jobs"
done
# The long stress runs (label stress) are left out of the flavours' suites, which hold
# their short forms; ZS_STRESS=1 runs them too, on the default build.
if [ "${ZS_STRESS:-0}" = 1 ]; then
	echo "=== stress ==="
	ctest --preset stress
fi
echo "all flavours passed"
