#!/usr/bin/env bash
# Builds deploy and its tests with the address and undefined-behaviour
# sanitizers in build-sanitize and runs the whole suite there.  Any report
# ends the process that made it, so a finding fails the test that saw it.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEPLOY_TESTS=ON -DDEPLOY_SANITIZE=ON
cmake --build build-sanitize -j"$jobs"

# allocator_may_return_null: deploy handles exhaustion itself ("memory
# exhausted"), so a refused allocation must come back as null, not abort.
# verify_asan_link_order: the fault tests preload their shim ahead of the
# sanitizer's runtime, which only forwards the calls it wraps.
# Leaks are looked for at every exit of the program and of the test
# programs, and none is suppressed.  What the program keeps until then
# (quoting slots, the copied-file registry) is still reachable and is not
# reported.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:allocator_may_return_null=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:verify_asan_link_order=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

status=0
ctest --test-dir build-sanitize -j"$jobs" --output-on-failure --no-tests=error || status=$?
scripts/test-skips.sh build-sanitize
exit "$status"
