#!/usr/bin/env bash
# Runs the benchmarks and prints the tables kept in docs/performance.md;
# with no argument 1, 2, 3 and 5, and 4 only when asked (bindings):
#   1. Google Benchmark medians of generate_epwd, the OpenSSL floor and a key
#      parsed once, by key size, with the ratio generate_epwd / floor;
#   2. throughput on N threads against N processes;
#   3. instructions per call under callgrind, generate_epwd against the floor;
#   4. every language package beside C: C++ (encrypt_pass.hpp), Python, Go,
#      Rust, Node.js (and its pool) and Java on the same key, 1 thread and 8,
#      the first 5,000 calls of new threads and 40,000, against each
#      package's goal; then instructions per call under callgrind;
#   5. the command's bulk mode, encrypt-pass --lines --jobs 8, against C's 8
#      threads, on 8 cores.
# Usage: scripts/bench.sh   (BENCH_SECONDS sets the scaling run length, default 2)
#        scripts/bench.sh scaling        only 2.
#        scripts/bench.sh instructions [BUILD]   only 3., failing above 1.03 times
#                                        the floor; with BUILD, a build tree
#                                        configured with ENCRYPT_PASS_BENCH=ON
#                                        (a test run's), in place of its own
#        scripts/bench.sh bindings [SUITE]   only 4., failing where a package
#                                        misses its goal by more than the run's
#                                        noise (BENCH_ROUNDS sets the rounds,
#                                        default 9); in a testbed of Debian's
#                                        SUITE where given
#        scripts/bench.sh command        only 5., failing below 0.9 times C's
set -euo pipefail
# lscpu and valgrind are read in the C locale.
export LC_ALL=C
cd "$(dirname "$0")/.."
source scripts/common.sh
only=${1:-}

# Which OpenSSL node's own crypto uses: the system's libcrypto (Debian's
# node), or a copy built into it (NodeSource's, the upstream binaries),
# which it exports and which then does the library's encrypting as well.
node_openssl() {
  local linked
  linked=$(ldd "$(command -v node)" | awk '/libcrypto\.so/ {print $1}')
  if [[ -n $linked ]]; then echo "links $linked"; else echo "carries its own OpenSSL $(node -p process.versions.openssl)"; fi
}

# The languages are compared on one OpenSSL. Where this machine's node
# carries its own, the comparison runs in a testbed of this machine's
# release instead (autopkgtest's unshare backend, as the Debian stages make
# theirs), where node is Debian's: as root, for the testbed's build user.
# `bindings SUITE` runs it in a testbed of that Debian release (trixie, sid:
# its OpenSSL, Go, JDK and node) whatever this machine's node.
if [[ $only == bindings ]]; then
  suite=${2:-}
  command -v node >/dev/null || ensure_packages ca-certificates nodejs npm
  node_crypto=$(node_openssl)
  if [[ $node_crypto != links* || -n $suite ]]; then
    if [[ -n ${AUTOPKGTEST_TMP:-} || $(id -u) -ne 0 ]]; then
      echo "error: this node $node_crypto, so its row would compare two OpenSSL builds;" \
           "as root, this script runs the benchmark in a testbed with Debian's node instead." >&2
      exit 1
    fi
    suite=${suite:-$(. /etc/os-release && echo "$VERSION_CODENAME")}
    echo "the benchmark runs in a testbed of $suite (this machine's node $node_crypto)"
    source scripts/debian_qa.sh
    ensure_packages autopkgtest mmdebstrap uidmap
    work=$(qa_work_dir "bench-testbed-$suite")
    # The testbed's verdict is this script's, after its tables.
    verdict=0
    qa_testbed "$suite" "$work" scripts/testbeds/bench-bindings.control || verdict=$?
    LC_ALL=C grep -ahE '^(machine: |OpenSSL |node v|[0-9]+ rounds;|MISSED: |every package|\|)' "$work/autopkgtest.log"
    exit "$verdict"
  fi
fi

ensure_packages cmake make g++ libssl-dev openssl libbenchmark-dev nlohmann-json3-dev valgrind python3 util-linux

root=$PWD
build=build/bench-release
keys=$root/build/test-keys
seconds=${BENCH_SECONDS:-2}
bash tests/make_test_keys.sh "$keys" >/dev/null
if [[ $only == instructions && -n ${2:-} ]]; then
  build=$2
  cmake --build "$build" -j "$(njobs)" --target bench_count >/dev/null
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DENCRYPT_PASS_WERROR=ON >/dev/null
  cmake --build "$build" -j "$(njobs)" --target encrypt_pass bench_epwd bench_scaling bench_count \
    encrypt_pass_cli >/dev/null
fi
export LD_LIBRARY_PATH=$root/$build ENCRYPT_PASS_TEST_KEYS=$keys

echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) hardware threads; $(date -u +%Y-%m-%d)"
echo "$("$build/bench/bench_count" version), $(. /etc/os-release && echo "$PRETTY_NAME")"
echo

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

# Each language package beside C in one run (bench/README.md: every program
# warms up on its first thread, then times THREADS new threads): on 1 thread
# and 8, in the short window (5,000 calls a thread) and the long one (40,000),
# and the Node.js pool at 1 and 8 calls in flight a worker; the languages
# interleaved in each round, each compared with C's run of the same round,
# the median of those ratios with their quartiles (the machine's speed drifts
# between rounds more than the languages differ). All on the same 8 cores.
# The Go, Rust, Node.js and Java toolchains, koffi and JNA as the release
# stage installs them.
languages=(C C++ Python Go Rust Node.js Java)
# run_language LANG THREADS CALLS [PREFIX...]: LANG's benchmark program on
# THREADS threads, CALLS calls a thread, run under PREFIX; prints calls per
# second. NODE_DEPTH runs the Node.js pool instead of worker threads calling
# in a loop, with that many calls in flight a worker (bench/binding_node.mjs).
run_language() {
  local lang=$1 threads=$2 calls=$3 key=$keys/rsa2048.pub.pem
  shift 3
  case $lang in
    C) "$@" "$build/bench/bench_count" rate "$key" "$calls" "$threads" ;;
    C++) "$@" "$build/bench/bench_count" rate-cpp "$key" "$calls" "$threads" ;;
    Python) PYTHONPATH=$root/bindings/python "$@" python3 bench/binding_python.py "$key" "$calls" "$threads" ;;
    Go) ENCRYPT_PASS_BENCH_RATE="$key $calls $threads" "$@" "$build/go-bench" -test.run '^TestRate$' |
          head -n 1 ;;
    Rust) "$@" "$build/rust/release/examples/bench" "$key" "$calls" "$threads" ;;
    Node.js) "$@" node bench/binding_node.mjs "$key" "$calls" "$threads" ${NODE_DEPTH:+"$NODE_DEPTH"} ;;
    Java) ENCRYPT_PASS_LIBRARY=$root/$build/libencrypt_pass.so.1 "$@" java \
            -cp "$jna:$root/$build/encrypt-pass.jar:$root/$build/java-bench" \
            BindingJava "$key" "$calls" "$threads" ;;
  esac
}

# instructions_per_call LANG: instructions of one call on one thread under
# callgrind, from the difference between runs of 1500 and 500 calls, so that
# start-up cancels out: steady where the wall clock of this machine drifts by
# more than the packages add (JIT code included: --smc-check).
instructions_per_call() {
  local lang=$1 log=$build/callgrind.log counts=() calls
  local valgrind=(valgrind --tool=callgrind --smc-check=all-non-file --callgrind-out-file=/dev/null
                  --log-file="$log")
  for calls in 500 1500; do
    # C's calls on the main thread, exactly CALLS of them: its benchmark's
    # threads wait for each other by spinning, which callgrind would count.
    if [[ $lang == C || $lang == C++ ]]; then
      "${valgrind[@]}" "$build/bench/bench_count" "$([[ $lang == C ]] && echo epwd || echo epwd-cpp)" \
        "$keys/rsa2048.pub.pem" "$calls"
    else
      ENCRYPT_PASS_BENCH_WARMUP=tenth run_language "$lang" 1 "$calls" "${valgrind[@]}" >/dev/null
    fi
    counts+=("$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$log")")
  done
  # 1000 more calls; with their tenth to warm up but in C.
  local more=1100
  [[ $lang != C && $lang != C++ ]] || more=1000
  echo $(( (counts[1] - counts[0]) / more ))
}

bindings() {
  command -v go >/dev/null || ensure_packages golang-go
  command -v cargo >/dev/null || ensure_packages rustc cargo
  command -v npm >/dev/null || ensure_packages ca-certificates nodejs npm
  command -v pkg-config >/dev/null || ensure_packages pkgconf
  command -v javac >/dev/null || ensure_packages default-jdk-headless
  jna=${ENCRYPT_PASS_JNA_JAR:-/usr/share/java/jna.jar}
  [[ -e $jna ]] || ensure_packages libjna-java
  (cd bindings/node && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  local round lang threads
  CARGO_TARGET_DIR=$root/$build/rust ENCRYPT_PASS_LIB_DIR=$root/$build \
    cargo build --offline --release --quiet --example bench --manifest-path bindings/rust/Cargo.toml
  bash bindings/java/build-jar.sh "$build/encrypt-pass.jar" "$build/java-jar" "$jna"
  javac --release 11 -Xlint:-options -d "$build/java-bench" -cp "$jna:$build/encrypt-pass.jar" \
    bench/BindingJava.java
  (cd bindings/go && PKG_CONFIG_PATH="$root/$build" \
    GOFLAGS=-mod=mod GOPROXY=off go test -c -o "$root/$build/go-bench" . )
  echo "node $(node --version): $(node_openssl); go $(go env GOVERSION); $(java -version 2>&1 | head -n 1)"
  local cores=0-7 round window calls threads lang depth
  if [[ $(nproc) -lt 8 ]]; then
    cores=0-$(($(nproc) - 1))
    echo "note: $(nproc) cores: the 8 threads share $cores, and C's own threads wait too"
  fi
  : >"$build/bindings.txt"
  for round in $(seq "${BENCH_ROUNDS:-9}"); do
    for window in short long; do
      calls=$([[ $window == short ]] && echo 5000 || echo 40000)
      for threads in 1 8; do
        for lang in "${languages[@]}"; do
          echo "$round $window $threads $lang $(run_language "$lang" "$threads" "$calls" taskset -c "$cores")"
        done
      done
      for depth in 1 8; do
        echo "$round $window 8 pool-$depth $(NODE_DEPTH=$depth run_language Node.js 8 "$calls" taskset -c "$cores")"
      done
    done >>"$build/bindings.txt"
  done
  # The table, and the goals' verdict; its status is the script's.
  local verdict=0
  python3 bench/bindings_table.py "$build/bindings.txt" "$cores" || verdict=$?
  echo
  local c count
  c=$(instructions_per_call C)
  echo "| language package, callgrind, 1 thread | instructions per call | × C's |"
  echo "|---|---:|---:|"
  for lang in "${languages[@]}"; do
    # HotSpot compiles on threads of its own while the calls run, more in the
    # longer run than in the shorter: their difference is not the calls'
    # instructions alone, and its warm-up under callgrind takes many minutes.
    if [[ $lang == Java ]]; then
      echo "| Java | not counted (HotSpot's compiler threads) | |"
      continue
    fi
    count=$c
    [[ $lang == C ]] || count=$(instructions_per_call "$lang")
    echo "| $lang | $count | $(python3 -c "print('%.3f' % ($count / $c))") |"
  done
  return "$verdict"
}
if [[ $only == bindings ]]; then
  bindings
  exit 0
fi

# The command's bulk mode as a migration runs it: encrypt-pass --lines
# --jobs 8 on 200,000 lines from a file, its records to a file, the whole
# process timed (start, reading, writing), against C's 8 threads calling
# generate_epwd in a loop for as many records; both on the same 8 cores
# (taskset), 11 rounds interleaved, the median of the rounds' ratios.
command_bulk() {
  local cores=8
  if [[ $(nproc) -lt 8 ]]; then
    cores=$(nproc)
    echo "note: $(nproc) cores: both run on $cores, the command with --jobs 8 still"
  fi
  python3 - "$build" "$keys/rsa2048.pub.pem" "0-$((cores - 1))" <<'PY'
import statistics, subprocess, sys, time
build, key, cpus = sys.argv[1:]
lines, rounds = 200_000, 11
given = build + "/command-lines.txt"
with open(given, "w") as f:
    f.writelines("password-%d-✓\n" % i for i in range(lines))
c_rates, tool_rates = [], []
for _ in range(rounds):
    out = subprocess.run(["taskset", "-c", cpus, build + "/bench/bench_count", "rate", key,
                          str(lines // 8), "8"], capture_output=True, text=True, check=True).stdout
    c_rates.append(float(out))
    with open(given, "rb") as stdin, open(build + "/command-records.txt", "wb") as stdout:
        start = time.perf_counter()
        subprocess.run(["taskset", "-c", cpus, build + "/cli/encrypt-pass", "--key", key,
                        "--kvnopub", "1", "--lines", "--jobs", "8"], stdin=stdin, stdout=stdout,
                       check=True)
        tool_rates.append(lines / (time.perf_counter() - start))
ratios = [t / c for t, c in zip(tool_rates, c_rates)]
q1, q2, q3 = statistics.quantiles(ratios, n=4)
print("| 8 threads on %s cores, 2048-bit key | records/s | × C's (quartiles) |" % cpus)
print("|---|---:|---:|")
print("| C, 8 threads calling generate_epwd | %.0f | 1 |" % statistics.median(c_rates))
print("| encrypt-pass --lines --jobs 8, 200,000 lines, the whole process | %.0f | %.3f (%.3f–%.3f) |"
      % (statistics.median(tool_rates), q2, q1, q3))
if q2 < 0.9:
    sys.exit("encrypt-pass --lines makes fewer than 0.9 times the records of C's threads")
PY
}
if [[ -z $only || $only == command ]]; then
  command_bulk
  echo
fi
[[ $only == command ]] && exit 0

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
