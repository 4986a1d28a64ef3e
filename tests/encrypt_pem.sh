#!/usr/bin/env bash
# Writes the SPKI public key of IN as a PEM block encrypted the traditional
# way (RFC 1421 headers) under PASS: AES-128-CBC with the key OpenSSL's
# EVP_BytesToKey makes, MD5(PASS || first 8 bytes of the IV). TEST-ONLY.
# Usage: encrypt_pem.sh IN.pub.pem PASS >OUT
set -euo pipefail
in=${1:?usage: encrypt_pem.sh IN PASS}
pass=${2?usage: encrypt_pem.sh IN PASS}  # may be empty
iv=000102030405060708090A0B0C0D0E0F
# The salt's bytes: the IV's first eight, as printf escapes.
# shellcheck disable=SC2059,SC2001 # the format is the escapes, on purpose; sed makes them
aes_key=$({ printf '%s' "$pass"; printf "$(sed 's/../\\x&/g' <<<"${iv:0:16}")"; } |
          openssl dgst -md5 -r | cut -c1-32)
echo "-----BEGIN PUBLIC KEY-----"
echo "Proc-Type: 4,ENCRYPTED"
echo "DEK-Info: AES-128-CBC,$iv"
echo
openssl pkey -pubin -in "$in" -outform DER | openssl enc -aes-128-cbc -K "$aes_key" -iv "$iv" |
  openssl base64 -e
echo "-----END PUBLIC KEY-----"
