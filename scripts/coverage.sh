#!/usr/bin/env bash
# Builds deploy and its tests with line coverage (g++ --coverage) in
# build-coverage, runs the whole suite there and prints, for every source file
# under src/ and lib/ at any depth, how many of its lines with code the suite
# ran.  A report, not a gate: the script fails only when the build or a test
# fails.  JOBS sets the number of parallel jobs, GCOV the gcov to read the
# counts with (the one of the compiler that built them).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build-coverage
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

CXX=${CXX:-g++} cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DDEPLOY_TESTS=ON \
    -DDEPLOY_COVERAGE=ON >/dev/null
cmake --build "$build" -j"$jobs"

# The counts start from nothing: listing the tests during the build has
# already run every test program once.  The program also runs as user nobody
# and in children that drop their privileges; a counts file it may not write
# is silently left as it was, so each one is made now, writable by everyone,
# by one run of the program (the test programs write only their own as the
# user who runs the suite).
find "$build" -name '*.gcda' -delete
(umask 0 && "$build"/deploy --version >/dev/null)

# The counts' run-time writes what it has to say (a counts file that several
# runs of the program merged into at once, say) there, not into the standard
# error that the tests compare.
export GCOV_ERROR_FILE=$root/$build/gcov-errors.log
rm -f "$GCOV_ERROR_FILE"
# A run with system calls failed on purpose (under strace, a shim or a
# filter) may fail the run-time's writes of the counts as well and leave a
# half-written file that spoils all later counts; the tests send such runs'
# counts here, where nothing reads them.
export DEPLOY_FAULTED_GCOV_PREFIX=$root/$build/faulted-counts
rm -rf "$DEPLOY_FAULTED_GCOV_PREFIX"
status=0
ctest --test-dir "$build" -j"$jobs" --output-on-failure --no-tests=error || status=$?
scripts/test-skips.sh "$build"

# gcov -n reads the counts of all objects at once, so that a header's lines
# add up over every file that includes it, and writes nothing; for each
# source it prints "File 'NAME'" and "Lines executed:P% of N" (or "No
# executable lines").  P has two decimals, which gives back the exact count
# of lines run for any file under 10000 lines.
report=$(mktemp)
mapfile -d '' notes < <(find "$build" -name '*.gcno' -print0)
# A counts file that still could not be read is named after the report (its
# source shows as not run) rather than ending the script.
unreadable=$(mktemp)
trap 'rm -f "$report" "$unreadable"' EXIT
"${GCOV:-gcov}" -n "${notes[@]}" >"$report" 2>"$unreadable" || true
{
    awk -v root="$root/" '
        /^File / {
            name = substr($0, 7, length($0) - 7)
            keep = index(name, root "src/") == 1 || index(name, root "lib/") == 1
            next
        }
        keep && /^Lines executed:/ {
            split(substr($0, 16), part, "% of ")
            total = part[2] + 0
            printf "%s %d %d\n", substr(name, length(root) + 1), int(part[1] * total / 100 + 0.5), total
            keep = 0
        }
    ' "$report"
    # A source that no object was built from has no counts at all.
    find src lib -name '*.cpp' | sort | while read -r source; do
        grep -qxF "File '$root/$source'" "$report" || echo "$source - -"
    done
} | sort | awk '
    BEGIN { print "Line coverage of src/ and lib/ (lines run of lines with code):" }
    $2 == "-" { printf "  %-36s %15s\n", $1, "not built"; next }
    {
        printf "  %-36s %6d of %5d %5.1f%%\n", $1, $2, $3, $3 ? 100 * $2 / $3 : 100
        run += $2
        all += $3
    }
    END { printf "  %-36s %6d of %5d %5.1f%%\n", "all", run, all, all ? 100 * run / all : 100 }
'
sed -n 's|^.*/\([a-z-]*\.cpp\)\.gcda:not a gcov data file$|  counts unreadable, shown as not run: \1|p' "$unreadable"
exit "$status"
