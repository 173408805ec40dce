#!/usr/bin/env bash
# The main job: build the module, make a software card, and drive the module
# the way a host does. Exits non-zero as soon as any step fails.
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

step() {
  echo "== pkcs11-tool $* =="
  pkcs11-tool --module "$module" "$@"
}

step -I
step -L
step -T
step -M
# A session logged in with the card's default user PIN.
step --login --pin 12345678 -I
echo "== all steps passed =="
