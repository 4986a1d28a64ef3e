#!/usr/bin/env bash
# Writes the seed corpus of the fuzz targets. The keys in it are TEST-ONLY:
# generated here, their private halves thrown away.
# Usage: fuzz/make_corpus.sh   (rewrites fuzz/corpus/)
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for bits in 512 1024 2048 4096; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out "$work/rsa$bits.pem" 2>/dev/null
  openssl pkey -in "$work/rsa$bits.pem" -pubout -out "$work/seed-rsa$bits.pub"
done
openssl rsa -in "$work/rsa2048.pem" -RSAPublicKey_out -out "$work/seed-pkcs1.pub" 2>/dev/null
openssl req -new -x509 -key "$work/rsa1024.pem" -subj /CN=fuzz -days 1 -out "$work/seed-cert.pub" 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null | openssl pkey -pubout -out "$work/seed-ec.pub"
openssl genpkey -algorithm ED25519 2>/dev/null | openssl pkey -pubout -out "$work/seed-ed25519.pub"
openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024 2>/dev/null | openssl pkey -pubout -out "$work/seed-pss.pub"
head -c 200 "$work/seed-rsa2048.pub" >"$work/seed-truncated.pub"
# PEM headers: encryption headers over a plain body, and a body really
# encrypted under "letmein".
{ head -n 1 "$work/seed-rsa1024.pub"
  printf 'Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,000102030405060708090A0B0C0D0E0F\n\n'
  tail -n +2 "$work/seed-rsa1024.pub"; } >"$work/seed-headers.pub"
bash ../tests/encrypt_pem.sh "$work/seed-rsa1024.pub" letmein >"$work/seed-encrypted.pub"

rm -rf corpus
mkdir -p corpus/fuzz_key corpus/fuzz_base64 corpus/fuzz_record corpus/fuzz_kvnopub
i=0
for key in "$work"/seed-*.pub; do
  name=$(basename "$key" .pub)
  # fuzz_key: padding selector, length selector, key text.
  for sel in '\x02\x00' '\x05\x04' '\x02\x05' '\x04\x07'; do
    # shellcheck disable=SC2059 # the selector is a printf escape, on purpose
    { printf "$sel"; cat "$key"; } >"corpus/fuzz_key/$name-$((i++))"
  done
  # fuzz_record: password NUL key NUL kvnopub.
  { printf 'hunter2\0'; cat "$key"; printf '\0'; printf '1'; } >"corpus/fuzz_record/$name-num"
  { printf '\0'; cat "$key"; printf '\0"v-2024"'; } >"corpus/fuzz_record/$name-str"
done
{ printf '%0245d\0' 0; cat "$work/seed-rsa2048.pub"; printf '\0{"a":[1,null]}'; } >corpus/fuzz_record/long-password
printf '' >corpus/fuzz_base64/empty
printf '\x00f' >corpus/fuzz_base64/one
printf '\x00fo' >corpus/fuzz_base64/two
printf '\x00foo' >corpus/fuzz_base64/three
printf '\xfa\x00' >corpus/fuzz_base64/negative
{ printf '\xc8'; head -c 1024 /dev/urandom; } >corpus/fuzz_base64/half-1024
{ printf '\x00'; head -c 256 /dev/urandom; } >corpus/fuzz_base64/modulus-256
# fuzz_kvnopub: values, and what a parser forgives around one.
printf '7' >corpus/fuzz_kvnopub/number
printf '"2024-05"' >corpus/fuzz_kvnopub/string
printf -- '-1.5e3' >corpus/fuzz_kvnopub/exponent
printf '"\\u00e9t\xc3\xa9"' >corpus/fuzz_kvnopub/escapes
printf '\xef\xbb\xbf7' >corpus/fuzz_kvnopub/bom
printf '7/**/' >corpus/fuzz_kvnopub/comment
printf '7 ' >corpus/fuzz_kvnopub/space
printf '"\\ud800"' >corpus/fuzz_kvnopub/lone-surrogate
printf '"a\xffb"' >corpus/fuzz_kvnopub/invalid-utf8
printf '1e999' >corpus/fuzz_kvnopub/huge
echo "corpus written: $(find corpus -type f | wc -l) files"
