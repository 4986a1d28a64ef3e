#!/usr/bin/env bash
# Generates the TEST-ONLY keys the test suite reads, with the openssl CLI.
# None of them protects anything. Usage: make_test_keys.sh DIR
# Keys already in DIR are kept, so several build trees can share one set.
set -euo pipefail
dir=${1:?usage: make_test_keys.sh DIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
cd "$dir"

rsa() {  # rsa NAME BITS [EXPONENT]: private key NAME.pem, SPKI public key NAME.pub.pem
  local name=$1 bits=$2 e=${3:-65537}
  [[ -s $name.pub.pem ]] && return
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:"$bits" -pkeyopt rsa_keygen_pubexp:"$e" \
    -out "$name.tmp" 2>/dev/null
  openssl pkey -in "$name.tmp" -pubout -out "$name.pub.pem"
  mv "$name.tmp" "$name.pem"
}

# The 8192-bit pair is committed (keys/rsa8192.TEST-ONLY.pem): generating
# one takes 5 to 30 seconds of a core, in every build that runs the tests.
if [[ ! -s rsa8192.pub.pem ]]; then
  openssl pkey -in "$here/keys/rsa8192.TEST-ONLY.pem" -out rsa8192.tmp
  openssl pkey -in rsa8192.tmp -pubout -out rsa8192.pub.pem
  mv rsa8192.tmp rsa8192.pem
fi

pids=()
for bits in 512 1024 2048 3072 4096; do rsa "rsa$bits" "$bits" & pids+=($!); done
rsa rsa2048e3 2048 3 & pids+=($!)
for pid in "${pids[@]}"; do wait "$pid"; done

# The 2048-bit key in PEM blocks encrypted under the pass phrase "letmein"
# and under the empty one.
encrypted() {  # encrypted NAME PASS
  [[ -s $1 ]] && return
  bash "$here/encrypt_pem.sh" rsa2048.pub.pem "$2" >"$1.tmp"
  mv "$1.tmp" "$1"
}
encrypted rsa2048.encrypted.pub.pem letmein
encrypted rsa2048.encrypted-empty.pub.pem ""

# Other forms of the 2048-bit key, and keys the library must refuse.
[[ -s rsa2048.pkcs1.pem ]] || openssl rsa -in rsa2048.pem -RSAPublicKey_out -out rsa2048.pkcs1.pem 2>/dev/null
[[ -s rsa2048.cert.pem ]] || openssl req -new -x509 -key rsa2048.pem -subj /CN=encrypt-pass-test \
  -days 1 -out rsa2048.cert.pem 2>/dev/null
if [[ ! -s ec.pub.pem ]]; then
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null | openssl pkey -pubout -out ec.pub.pem
fi
if [[ ! -s ed25519.pub.pem ]]; then
  openssl genpkey -algorithm ED25519 2>/dev/null | openssl pkey -pubout -out ed25519.pub.pem
fi
if [[ ! -s rsapss.pub.pem ]]; then
  openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 2>/dev/null | openssl pkey -pubout -out rsapss.pub.pem
fi
echo "test keys in $PWD"
