#!/usr/bin/env bash
# Lists the tests of the last ctest run in BUILD_DIR (default build) that
# skipped, each with the reason it gave.  ctest itself only names them.
set -euo pipefail
log="${1:-build}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $3; next }
    / Skipped$/ && name != "" { in_reason = 1; reason = ""; next }
    in_reason && /^\[  SKIPPED \]/ {
        in_reason = 0
        reasons[name] = reason == "" ? "(no reason given)" : reason
        order[++n] = name
        next
    }
    in_reason { reason = reason == "" ? $0 : reason " " $0 }
    END {
        if (n == 0)
            exit
        printf "Skipped tests (%d):\n", n
        for (i = 1; i <= n; i++)
            printf "  %s: %s\n", order[i], reasons[order[i]]
    }
' "$log" | { read -r head && { echo "$head"; sort; } || true; }
