#!/usr/bin/env bash
# Builds deploy and runs the whole test suite.  Tools that some tests need and
# a fresh machine lacks are installed from Debian's packages when possible;
# without them those tests skip and say what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/test-tools.sh || echo "test tools: not all could be installed; some tests will skip"

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEPLOY_TESTS=ON
cmake --build build -j"$jobs"
# An empty run (no tests found) fails; skipped tests are listed with their reasons.
status=0
ctest --test-dir build -j"$jobs" --output-on-failure --no-tests=error || status=$?
scripts/test-skips.sh build
exit "$status"
