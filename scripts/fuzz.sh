#!/usr/bin/env bash
# Builds the libFuzzer programs of tests/fuzz with clang-14 (AddressSanitizer
# and UndefinedBehaviorSanitizer) in BUILD_DIR (default build-fuzz) and runs
# each for SECONDS, growing a working corpus in BUILD_DIR/corpus/<target> from
# the seeds in tests/fuzz/corpus/<target>, with tests/fuzz/dict/<target>.dict.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     default: 60 s, every target
#   JOBS=N     fuzzing processes per target (default 4)
#   KEEP_GOING=1  go on after a crash, a time-out or running out of memory (each one is
#              still written out); without it, any of them fails the run
#   SEED=N     the fuzzer's seed (default: one from the clock), printed for each target
#   MERGE=1    afterwards, add to tests/fuzz/corpus a small set of inputs that reaches
#              every edge the run reached
#
# Crashes are written to BUILD_DIR/crashes/<target>/ (and printed in base64 when a target
# fails, for a failure seen only in a CI log); replay one with
# BUILD_DIR/tests/fuzz/fuzz_<target> FILE. The run takes place in a network
# namespace of its own with only loopback, where the system allows it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(target_description response url http_framing redaction)
build=${BUILD_DIR:-build-fuzz}
jobs=${JOBS:-4}
seed=${SEED:-$(( $(date +%s%N) % 2147483647 + 1 ))}

scripts/install-packages.sh clang-14 libclang-rt-14-dev
scripts/fetch-runtime.sh >/dev/null
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELCOMMS_FUZZ=ON -DZELCOMMS_BENCH=OFF >/dev/null
cmake --build "$build" -j"${BUILD_JOBS:-8}" --target "${targets[@]/#/fuzz_}"

isolate=()
if unshare --net true 2>/dev/null && command -v ip >/dev/null; then
    isolate=(unshare --net sh -c 'ip link set lo up && exec "$@"' fuzz)
fi

status=0
failed=0
for t in "${targets[@]}"; do
    work="$build/corpus/$t"
    crashes="$build/crashes/$t"
    mkdir -p "$work" "$crashes"
    log="$build/fuzz-$t.log"
    echo "== $t: $seconds s, $jobs processes, seed $seed (log: $log)"
    started=$(mktemp)
    # ASan's allocator may return null, as malloc does, so that a huge size
    # read from an input tests the code's own handling of it.
    ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "${isolate[@]}" "$build/tests/fuzz/fuzz_$t" -fork="$jobs" -ignore_crashes="${KEEP_GOING:-0}" \
        -ignore_timeouts="${KEEP_GOING:-0}" -ignore_ooms="${KEEP_GOING:-0}" \
        -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
        -seed="$seed" -dict="tests/fuzz/dict/$t.dict" -artifact_prefix="$crashes/" \
        "$work" "tests/fuzz/corpus/$t" >"$log" 2>&1 || failed=1
    # The last progress line: executions, coverage (cov, ft), corpus, crashes.
    grep -E '^#[0-9]+' "$log" | tail -n1 || true
    grep -E 'ERROR|check failed|SUMMARY' "$log" | head -n5 || true
    if [ "${failed:-0}" = 1 ]; then
        status=1
        echo "   FAILED: $t (seed $seed); its inputs, for $build/tests/fuzz/fuzz_$t FILE:"
        find "$crashes" -type f -newer "$started" | head -n5 | while read -r f; do
            echo "   $f: $(head -c 2048 "$f" | base64 -w0)"
        done
    fi
    failed=0
    rm -f "$started"
    if [ "${MERGE:-0}" = 1 ]; then
        # The seeds stay; of the rest, a small set that reaches every edge they reach is added
        # (named by the SHA-1 of its content, as libFuzzer names them).
        before=$(ls "tests/fuzz/corpus/$t" | wc -l)
        cover=$(mktemp -d)
        ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0 \
        "${isolate[@]}" "$build/tests/fuzz/fuzz_$t" -set_cover_merge=1 -use_counters=0 \
            -timeout=30 "$cover" "tests/fuzz/corpus/$t" "$work" >>"$log" 2>&1
        known=$(for f in "tests/fuzz/corpus/$t"/*; do
            sha1sum <"$f" | cut -d' ' -f1; done)
        for f in "$cover"/*; do
            sum=$(sha1sum <"$f" | cut -d' ' -f1)
            grep -qx "$sum" <<<"$known" || cp "$f" "tests/fuzz/corpus/$t/$sum"
        done
        rm -rf "$cover"
        echo "   corpus: $before files, $(ls "tests/fuzz/corpus/$t" | wc -l) after the merge"
    fi
done
exit $status
