#!/bin/sh
# The long damage campaign: RUNS seeded restores (default 10000) of damaged sets, spread over
# JOBS processes of the sanitizer build's scenario tests, each restore under a time limit; then
# one table of what they cost, summed over the processes. With SOAK_KEEP=DIR the processes'
# logs and figures stay in DIR, and `soak.sh --table DIR` prints the table of what is there
# (also while the campaign still runs).
#   soak.sh BUILD_DIR [RUNS] [JOBS]     soak.sh --table DIR
set -eu
table() {
    cat "$1"/totals.* 2>/dev/null | awk -F'\t' '
    { runs[$1] += $2; crashes[$1] += $3; hangs[$1] += $4; silent[$1] += $5; unnamed[$1] += $6
      lost[$1] += $7; restored[$1] += $8; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
    END {
      printf "%-16s %6s %7s %6s %7s %8s %8s %9s\n", "damage", "runs", "crashes", "hangs", "silent", "unnamed", "lost", "restored"
      for (i = 1; i <= n; i++) { k = order[i]
        printf "%-16s %6d %7d %6d %7d %8d %8d %9d\n", k, runs[k], crashes[k], hangs[k], silent[k], unnamed[k], lost[k], restored[k]
        R += runs[k]; C += crashes[k]; H += hangs[k]; S += silent[k]; U += unnamed[k]; L += lost[k]; F += restored[k] }
      printf "%-16s %6d %7d %6d %7d %8d %8d %9d\n", "all", R, C, H, S, U, L, F }'
}
if [ "${1:-}" = --table ]; then
    table "$2"
    exit 0
fi
BUILD=$1
RUNS=${2:-10000}
JOBS=${3:-$(nproc)}
if [ -n "${SOAK_KEEP:-}" ]; then
    OUT=$SOAK_KEEP
    mkdir -p "$OUT"
else
    OUT=$(mktemp -d "${TMPDIR:-/tmp}/qv-soak-XXXXXX")
    trap 'rm -rf "$OUT"' EXIT
fi
PER=$(( (RUNS + JOBS - 1) / JOBS ))
i=0
while [ "$i" -lt "$JOBS" ]; do
    FIRST=$(( i * PER + 1 ))
    COUNT=$PER
    [ $(( FIRST + COUNT - 1 )) -gt "$RUNS" ] && COUNT=$(( RUNS - FIRST + 1 ))
    if [ "$COUNT" -gt 0 ]; then
        ASAN_OPTIONS=detect_leaks=1 QV_SOAK=$COUNT QV_SOAK_FIRST=$FIRST QV_SOAK_TOTALS="$OUT/totals.$i" \
            "$BUILD/tests/test_scenarios" --gtest_filter='DamageCampaign.*' --gtest_brief=1 \
            > "$OUT/log.$i" 2>&1 &
    fi
    i=$(( i + 1 ))
done
status=0
wait || status=$?
for log in "$OUT"/log.*; do
    grep -q 'FAILED' "$log" && { status=1; grep -B2 -A30 'Failure' "$log" | head -120; }
done
table "$OUT"
exit $status
