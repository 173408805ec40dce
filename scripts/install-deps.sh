#!/usr/bin/env bash
# Installs everything the build, the tests, the benchmarks and the main job
# need, from Debian's packages. Run as root (or with sudo available).
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config clang libclang-rt-dev clang-format \
  libssl-dev openssl liblzo2-dev libp11-kit-dev p11-kit \
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcrypto++-dev \
  opensc python3 python3-pykcs11 xxd ca-certificates >/dev/null
