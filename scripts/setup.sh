#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test zelsnap (run as root).
set -euo pipefail

# clang with its sanitizer and libFuzzer runtimes builds the fuzz flavour
want=(cmake ninja-build g++ g++-multilib googletest libgtest-dev libbenchmark-dev liburing-dev liburing-dev:i386
	clang libclang-rt-14-dev)
# the i386 flavour links against the 32-bit liburing
if ! dpkg --print-foreign-architectures | grep -qx i386; then
	dpkg --add-architecture i386
fi
missing=()
for p in "${want[@]}"; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
	export DEBIAN_FRONTEND=noninteractive
	apt-get update -qq
	apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
