#!/usr/bin/env bash
# The main job: build the module, make a software card, and drive the module
# the way a host does.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

module=build/pkcs11_src/libqvpkcs11.so
if [ -z "${QVCARD_DIR:-}" ]; then
  QVCARD_DIR=$(mktemp -d)
  trap 'rm -rf "$QVCARD_DIR"' EXIT
fi
export QVCARD_DIR

pkcs11-tool --module "$module" -I
pkcs11-tool --module "$module" -L
pkcs11-tool --module "$module" -T
pkcs11-tool --module "$module" -M
