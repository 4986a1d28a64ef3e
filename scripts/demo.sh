#!/usr/bin/env bash
# Builds the library and its example host, then makes one encrypted-password
# record.
#
#   scripts/demo.sh                       throwaway key pair, sample password,
#                                         OAEP; shows that the record decrypts
#                                         back
#   scripts/demo.sh KEY.pem VERSION [--padding MODE]
#                                         your SPKI public key; the password
#                                         is read from standard input
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_packages cmake make g++ libssl-dev openssl python3
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DENCRYPT_PASS_BENCH=OFF \
  -DENCRYPT_PASS_CLI=OFF >/dev/null
cmake --build build/demo -j "$(njobs)" >/dev/null
host=build/demo/examples/c/epwd_host
export LD_LIBRARY_PATH=$PWD/build/demo${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

if [[ $# -gt 0 ]]; then
  [[ $# -eq 2 || ($# -eq 4 && $3 == --padding) ]] ||
    { echo "usage: $0 [PUBLIC_KEY.pem KEY_VERSION [--padding pkcs1|oaep|none]] < password" >&2; exit 2; }
  exec "$host" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
password='correct horse battery staple'

echo "1. A throwaway 2048-bit key pair (it stands for the server's):"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/server.pem" 2>/dev/null
openssl pkey -in "$work/server.pem" -pubout -out "$work/server.pub.pem"
sed 's/^/   /' "$work/server.pub.pem"

echo "2. The record for the password \"$password\", key version 1, under OAEP:"
printf '%s' "$password" | "$host" "$work/server.pub.pem" 1 --padding oaep >"$work/record.json"
sed 's/^/   /' "$work/record.json"

echo "3. The server's side: read the JSON, decode enc_base64, decrypt with the private key (OAEP):"
python3 -c 'import base64, json, sys
sys.stdout.buffer.write(base64.b64decode(json.load(open(sys.argv[1]))["enc_base64"]))' \
  "$work/record.json" >"$work/cipher.bin"
decrypted=$(openssl pkeyutl -decrypt -inkey "$work/server.pem" -in "$work/cipher.bin" \
  -pkeyopt rsa_padding_mode:oaep)
echo "   \"$decrypted\""
if [[ "$decrypted" == "$password" ]]; then
  echo "   The server recovered the password."
else
  echo "   MISMATCH: the server did not recover the password." >&2
  exit 1
fi
