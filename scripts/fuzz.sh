#!/usr/bin/env bash
# Builds the fuzz targets with clang++ in build-fuzz and runs each for the
# given number of seconds (default 15), starting from its seeds in
# fuzz/corpus/<target> and keeping what it learns in build-fuzz/corpus.
# Prints the executions per target; a finding is saved under
# build-fuzz/findings and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-15}
targets=(modechange quotearg argmatch xstrtoul filename backup hash)
jobs=$(nproc 2>/dev/null || echo 2)

CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDEPLOY_TESTS=OFF -DDEPLOY_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzzers

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
mkdir -p build-fuzz/findings
failed=0
for target in "${targets[@]}"; do
    corpus=build-fuzz/corpus/$target
    mkdir -p "$corpus"
    # The seeds join what earlier runs learned; a file already there stays.
    tar -C fuzz/corpus/"$target" -cf - . | tar -C "$corpus" -xf - --skip-old-files
    log=build-fuzz/fuzz-$target.log
    if build-fuzz/fuzz/fuzz_"$target" -max_total_time="$seconds" -timeout=10 \
        -artifact_prefix=build-fuzz/findings/"$target"- "$corpus" >"$log" 2>&1; then
        runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log")
        echo "fuzz $target: ${runs:-?} executions in ${seconds}s, no finding"
    else
        echo "fuzz $target: FINDING (see $log and build-fuzz/findings)"
        tail -n 30 "$log"
        failed=1
    fi
done
exit "$failed"
