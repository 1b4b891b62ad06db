#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test zelsnap. A machine
# that has everything needs no root: the script only checks and says so.
set -euo pipefail

# clang with its sanitizer and libFuzzer runtimes builds the fuzz flavour
want=(cmake ninja-build g++ g++-multilib googletest libgtest-dev libbenchmark-dev liburing-dev liburing-dev:i386
	clang libclang-rt-14-dev)
missing=()
for p in "${want[@]}"; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# the i386 flavour links against the 32-bit liburing
arch=yes
dpkg --print-foreign-architectures | grep -qx i386 || arch=no
if [ ${#missing[@]} -eq 0 ] && [ "$arch" = yes ]; then
	exit 0
fi
if [ "$(id -u)" != 0 ]; then
	echo "setup: missing: ${missing[*]:-}${missing[*]:+ }$([ "$arch" = no ] && echo "(the i386 architecture)")" >&2
	echo "setup: run scripts/setup.sh as root, or set ZS_SKIP_SETUP=1 to build with what is installed" >&2
	exit 1
fi
if [ "$arch" = no ]; then
	dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
