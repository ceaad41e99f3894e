#!/usr/bin/env bash
# forecast_backtest.sh: trafcast-forecast --backtest over every shared traffic series, and per
# source the geometric means over its series (next hour and next 24 h: rel_n, rel_s, WAPE, 80 %
# coverage), the median errors of the month total projected at day 7, 14, 21 and of the quota hour;
# then the coverage of the next-hours path's intervals (--horizon) at 1, 2, 6, 12 and 24 hours
# ahead: the mean over the source's series, and the lowest and highest series for 80 %.
# Usage: bench/forecast_backtest.sh [BUILD_DIR] [SERIES_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
series=${2:-../shared/data/traffic-series}
# A worktree under work/wt/ sits two levels further down.
[ -d "$series" ] || [ -n "${2:-}" ] || series=../../shared/data/traffic-series
bin=$build/readers/trafcast-forecast
[ -x "$bin" ] || { echo "no $bin: build it first" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# One series: its backtest's lines, each led by the series' source.
one() {
    local f=$1 name source tz
    name=$(basename "$f" .csv)
    case $name in
        milan-*) source=milan; tz=Europe/Rome ;;
        cortez-*) source=$name; tz=UTC ;;
        *) source=other; tz=UTC ;;
    esac
    TZ=$tz "$bin" --csv "$f" --backtest | sed "s/^/$source /" >"$out/$name"
}
export -f one
export bin out
# Series side by side, JOBS at a time (8 unless told).
printf '%s\0' "$series"/*.csv | xargs -0 -n 1 -P "${JOBS:-8}" bash -c 'one "$0"'
cat "$out"/* >"$out/all"
printf '%-16s %6s | %-27s | %-27s | %-20s | %s\n' source series \
    "next hour rel_n rel_s wape cov80" "next 24h rel_n rel_s wape cov80" \
    "month err d7 d14 d21" "quota hours d7 d14 d21"
awk '
function gm(s, n) { return n ? exp(s / n) : 0 }
function med(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
$2 == "next_hour" && $3 == "chosen" { s = $1; n[s]++; for (k = 5; k <= 7; k++) h[s, k] += log($k + 1e-9); c1[s] += $8 }
$2 == "next_24h" && $3 == "chosen" { s = $1; for (k = 5; k <= 7; k++) d[s, k] += log($k + 1e-9); c2[s] += $8 }
$2 == "period_total" && $6 > 0 { m[$1, $4] = m[$1, $4] " " $8 }
$2 == "quota_hour" && $6 > 0 { q[$1, $4] = q[$1, $4] " " $8 }
END {
    for (s in n) printf "%-16s %6d | %9.3f %5.3f %5.3f %5.3f | %9.3f %5.3f %5.3f %5.3f | %6.4f %6.4f %6.4f | %5.1f %5.1f %5.1f\n", \
        s, n[s], gm(h[s,5], n[s]), gm(h[s,6], n[s]), gm(h[s,7], n[s]), c1[s] / n[s], \
        gm(d[s,5], n[s]), gm(d[s,6], n[s]), gm(d[s,7], n[s]), c2[s] / n[s], \
        med(m[s,7]), med(m[s,14]), med(m[s,21]), med(q[s,7]), med(q[s,14]), med(q[s,21])
}' "$out/all" | sort
echo
printf '%-16s %4s | %-22s | %s\n' source hour "cov80 mean (min-max)" "cov95 mean"
awk '
$2 == "path_hour" && $5 > 0 {
    k = $1 SUBSEP $3; n[k]++; c80[k] += $7; c95[k] += $9
    if (!(k in lo) || $7 < lo[k]) lo[k] = $7
    if (!(k in hi) || $7 > hi[k]) hi[k] = $7
}
END {
    for (k in n) { split(k, p, SUBSEP)
        printf "%-16s %4d | %5.3f (%5.3f-%5.3f)    | %5.3f\n", p[1], p[2], c80[k] / n[k], lo[k], hi[k], c95[k] / n[k] }
}' "$out/all" | sort -k1,1 -k2,2n
echo
printf '%-16s | %-38s | %s\n' source "month cov80 / cov95 at d7 d14 d21" "quota date moved > 1 day (days from day 8)"
awk '
$2 == "period_total" && $6 > 0 { k = $1 SUBSEP $4; n[k] += $6; c80[k] += $6 * $10; c95[k] += $6 * $12; src[$1] = 1 }
$2 == "quota_date" { d[$1] += $4; m[$1] += $6 }
END {
    for (s in src) {
        line = sprintf("%-16s |", s)
        for (w = 7; w <= 21; w += 7) { k = s SUBSEP w; line = line sprintf(" %5.3f/%5.3f", n[k] ? c80[k] / n[k] : 0, n[k] ? c95[k] / n[k] : 0) }
        printf "%s | %5.3f (%d of %d)\n", line, d[s] ? m[s] / d[s] : 0, m[s], d[s]
    }
}' "$out/all" | sort
