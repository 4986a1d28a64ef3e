#!/usr/bin/env bash
# Runs every benchmark and prints the tables kept in the README:
#   1. Google Benchmark medians of generate_epwd, the OpenSSL floor and a key
#      parsed once, by key size, with the ratio generate_epwd / floor;
#   2. throughput on N threads against N processes;
#   3. instructions per call under callgrind, generate_epwd against the floor;
#   4. what each language package adds to a call: microseconds per call from
#      C, Python, Go, Rust and Node.js on the same key, side by side.
# Usage: scripts/bench.sh   (BENCH_SECONDS sets the scaling run length, default 2)
#        scripts/bench.sh scaling        only 2.
#        scripts/bench.sh instructions   only 3., failing above 1.03 times the floor
#        scripts/bench.sh bindings       only 4.
set -euo pipefail
# lscpu and valgrind are read in the C locale.
export LC_ALL=C
cd "$(dirname "$0")/.."
source scripts/common.sh
ensure_packages cmake make g++ libssl-dev openssl libbenchmark-dev valgrind python3 util-linux

root=$PWD
build=build/bench-release
keys=$root/build/test-keys
seconds=${BENCH_SECONDS:-2}
bash tests/make_test_keys.sh "$keys" >/dev/null
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DENCRYPT_PASS_WERROR=ON >/dev/null
cmake --build "$build" -j "$(njobs)" --target encrypt_pass bench_epwd bench_scaling bench_count >/dev/null
export LD_LIBRARY_PATH=$root/$build ENCRYPT_PASS_TEST_KEYS=$keys

echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) hardware threads; $(date -u +%Y-%m-%d)"
echo "$("$build/bench/bench_count" version), $(. /etc/os-release && echo "$PRETTY_NAME")"
echo

only=${1:-}
if [[ -z $only ]]; then

# Repetitions in random order, so that a drift of the machine's speed over the
# run does not favour whichever benchmark runs first.
"$build/bench/bench_epwd" --benchmark_repetitions=12 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$build/bench.json" --benchmark_out_format=json >/dev/null 2>&1
python3 - "$build/bench.json" <<'PY'
import json, sys
medians = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        name, bits = b["run_name"].split("/bits:")
        medians[(name, int(bits))] = b["real_time"]
print("| key bits | generate_epwd µs | floor µs | ratio | key parsed once µs |")
print("|---:|---:|---:|---:|---:|")
for bits in sorted({bits for _, bits in medians}):
    epwd, floor, once = (medians[(n, bits)] for n in ("BM_generate_epwd", "BM_floor", "BM_parsed_once"))
    print(f"| {bits} | {epwd:.1f} | {floor:.1f} | {epwd / floor:.3f} | {once:.1f} |")
PY
echo
fi

if [[ -z $only || $only == scaling ]]; then
counts=()
for n in $(printf '1 2 4 8 %s' "$(nproc)" | tr ' ' '\n' | sort -nu); do counts+=("$n"); done
for mode in epwd floor; do
  "$build/bench/bench_scaling" "$mode" "$keys/rsa2048.pub.pem" "$seconds" "${counts[@]}" >"$build/scaling.$mode"
done
python3 - "$build/scaling.epwd" "$build/scaling.floor" <<'PY'
import sys
epwd, floor = ([line.split() for line in open(f)][1:] for f in sys.argv[1:])
print("| workers (2048-bit key) | generate_epwd threads calls/s | processes calls/s | threads / processes | floor: threads / processes |")
print("|---:|---:|---:|---:|---:|")
for (n, t, p, r), (_, _, _, fr) in zip(epwd, floor):
    print(f"| {n} | {t} | {p} | {r} | {fr} |")
PY
echo
fi
[[ $only == scaling ]] && exit 0

# Each language in turn on the 2048-bit key, 3000 calls after 300 to warm up,
# five rounds, the median of each; the Go, Rust and Node.js toolchains and
# koffi as the release stage installs them.
bindings() {
  command -v go >/dev/null || ensure_packages golang-go
  command -v cargo >/dev/null || ensure_packages rustc cargo
  command -v npm >/dev/null || ensure_packages ca-certificates nodejs npm
  (cd bindings/node && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  local key=$keys/rsa2048.pub.pem calls=3000 lang
  CARGO_TARGET_DIR=$root/$build/rust ENCRYPT_PASS_LIB_DIR=$root/$build \
    cargo build --offline --release --quiet --example bench --manifest-path bindings/rust/Cargo.toml
  (cd bindings/go && PKG_CONFIG_PATH="$root/$build" \
    GOFLAGS=-mod=mod GOPROXY=off go test -c -o "$root/$build/go-bench" . )
  : >"$build/bindings.txt"
  for _ in 1 2 3 4 5; do
    for lang in C Python Go Rust Node.js; do
      printf '%s %s\n' "$lang" "$(case $lang in
        C) "$build/bench/bench_count" time "$key" "$calls" ;;
        Python) PYTHONPATH=$root/bindings/python python3 bench/binding_python.py "$key" "$calls" ;;
        Go) ENCRYPT_PASS_BENCH_KEY=$key "$build/go-bench" -test.run '^$' \
              -test.bench GenerateEpwd -test.benchtime "${calls}x" |
              awk '/^BenchmarkGenerateEpwd/ {printf "%.2f\n", $3 / 1000}' ;;
        Rust) "$build/rust/release/examples/bench" "$key" "$calls" ;;
        Node.js) node bench/binding_node.mjs "$key" "$calls" ;;
      esac)" >>"$build/bindings.txt"
    done
  done
  python3 - "$build/bindings.txt" <<'PY'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    lang, value = line.split()
    times.setdefault(lang, []).append(float(value))
c = statistics.median(times["C"])
print("| language package (2048-bit key) | µs per call | added to C's call |")
print("|---|---:|---:|")
for lang, values in times.items():
    median = statistics.median(values)
    print("| %s | %.1f | %s |" % (lang, median, "" if lang == "C" else "%+.1f µs" % (median - c)))
PY
}
if [[ $only == bindings ]]; then
  bindings
  exit 0
fi

# Instructions per call: the difference between 101 calls and 1 call, so that
# start-up and OpenSSL's one-time set-up cancel out.
instructions() {  # instructions MODE CALLS
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$build/bench/bench_count" "$1" \
    "$keys/rsa2048.pub.pem" "$2" 2>&1 | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
epwd=$(( ($(instructions epwd 101) - $(instructions epwd 1)) / 100 ))
floor=$(( ($(instructions floor 101) - $(instructions floor 1)) / 100 ))
echo "| callgrind, 2048-bit key | instructions per call |"
echo "|---|---:|"
echo "| generate_epwd | $epwd |"
echo "| floor | $floor |"
python3 -c "import sys; print('| ratio | %.4f |' % ($epwd / $floor))"
python3 -c "import sys; sys.exit(0 if $epwd <= 1.03 * $floor else 'generate_epwd exceeds 1.03 times the floor')"
