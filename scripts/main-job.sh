#!/usr/bin/env bash
# The main job: build the module, make a software card (or use $QVCARD_DIR),
# drive the module the way a host does, and sign a sample file with the card's
# key through it. The signature is then checked twice: with the openssl
# command-line tool against the key in the certificate read through the
# module, and through the module itself. Exits non-zero as soon as any step
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

module=$PWD/build/pkcs11_src/libqvpkcs11.so
qvtool=$PWD/build/tools/qvtool
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "${QVCARD_DIR:-}" ]; then
  QVCARD_DIR=$work/card
  mkdir "$QVCARD_DIR"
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

sample=$work/sample.txt
printf 'A sample document, signed with the key on the card.\n%s\n' "$(date -u)" >"$sample"

echo "== qvtool sign: the SHA-1 DigestInfo of the sample, signed by the card =="
"$qvtool" sign "$module" "$sample" "$work/sample.sig" --cert "$work/cert.der"

echo "== openssl: the signature against the certificate read through the module =="
openssl x509 -inform DER -in "$work/cert.der" -noout -subject
openssl x509 -inform DER -in "$work/cert.der" -noout -pubkey >"$work/pub.pem"
result=$(openssl dgst -sha1 -verify "$work/pub.pem" -signature "$work/sample.sig" "$sample" 2>&1) ||
  true
echo "$result"
if [ "$result" != "Verified OK" ]; then
  echo "main job: openssl does not verify the signature" >&2
  exit 1
fi

echo "== qvtool verify: the signature through the module =="
"$qvtool" verify "$module" "$sample" "$work/sample.sig" "$work/cert.der"

echo "== all steps passed =="
