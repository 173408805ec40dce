#!/usr/bin/env bash
# The main job: build the module, make a software card (or use $QVCARD_DIR),
# sign a sample file with the card's key through the module as a host does,
# then check the signature twice: with the openssl command-line tool against
# the key in the certificate read through the module, and through the module
# itself. Exits non-zero when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

module=$PWD/build/pkcs11_src/libqvpkcs11.so
qvtool=$PWD/build/tools/qvtool
work=$(mktemp -d)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
if [ -z "${QVCARD_DIR:-}" ]; then
  QVCARD_DIR=$work/card
  mkdir "$QVCARD_DIR"
  echo "== a fresh software card in $QVCARD_DIR"
else
  echo "== the card in $QVCARD_DIR"
fi
export QVCARD_DIR

echo "== the module as pkcs11-tool sees it"
pkcs11-tool --module "$module" --show-info
pkcs11-tool --module "$module" --list-slots

sample=$work/sample.txt
printf 'A sample document, signed with the key on the card.\n%s\n' "$(date -u)" >"$sample"

echo "== sign $sample through the module"
"$qvtool" sign "$module" "$sample" "$work/sample.sig" --cert "$work/cert.der"

echo "== verify with openssl against the certificate read through the module"
openssl x509 -inform DER -in "$work/cert.der" -noout -subject
openssl x509 -inform DER -in "$work/cert.der" -noout -pubkey >"$work/pub.pem"
result=$(openssl dgst -sha1 -verify "$work/pub.pem" -signature "$work/sample.sig" "$sample" 2>&1) ||
  true
echo "$result"
if [ "$result" != "Verified OK" ]; then
  echo "main job: openssl does not verify the signature" >&2
  exit 1
fi

echo "== verify through the module"
"$qvtool" verify "$module" "$sample" "$work/sample.sig" "$work/cert.der"

echo "== main job done: the signature verifies"
