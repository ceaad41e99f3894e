#!/usr/bin/env bash
# Two routers, one Prometheus: each "router" is a replay of its own generated capture writing
# its metrics file into its own directory, served by its own node_exporter; Prometheus scrapes
# both. The figures read back through Prometheus's HTTP API must be the frames and bytes the
# capture scripts hold, the last line of each estim.txt, and the accuracy trafcast-report
# prints for the same ticks, alone and for the fleet.
# Usage: servers_test.sh BUILD_DIR   (exits 77 when prometheus or node_exporter is missing)
# shellcheck source=../script_lib.sh disable=SC2317 # the helpers below run through check
. "$(dirname "$0")/../script_lib.sh"
# shellcheck source=servers_lib.sh
. "$(dirname "$0")/servers_lib.sh"
servers_need
replay=$(program trafcast-replay) || exit 1
gencap=$(program gencap) || exit 1
report=$(program trafcast-report) || exit 1
make_tmpdir metrics-servers
SERVER_DIR=$TMP/servers
mkdir "$SERVER_DIR"
trap 'stop_servers; remove_tmpdir' EXIT
trap 'exit 130' INT TERM HUP
export LC_ALL=C

STATION=02:00:00:00:00:01
OTHER=02:00:00:00:00:02

# frames SEED: 600 seconds of frames for gencap --script. Each second carries 1 to 8 frames of
# the station, either way, of 28 to 1500 bytes of total length; about one in eight more frames
# runs between two other stations, and one in 40 seconds has a frame with a header length of 12.
frames() {
    awk -v seed="$1" -v st="$STATION" -v ot="$OTHER" 'BEGIN {
        x = seed
        for (s = 0; s < 600; s++) {
            level = 1 + int(s / 100) % 4
            x = (x * 1103515245 + 12345) % 2147483648; n = 1 + x % (2 * level)
            for (i = 0; i < n; i++) {
                x = (x * 1103515245 + 12345) % 2147483648; len = 28 + x % 1473
                x = (x * 1103515245 + 12345) % 2147483648; up = x % 3 == 0
                usec = int(i * 1000000 / (n + 1))
                if (up) print 1700000000 + s, usec, st, ot, len
                else print 1700000000 + s, usec, ot, st, len
            }
            if (s % 8 == 3) print 1700000000 + s, 999000, ot, "02:00:00:00:00:03", 500
            if (s % 40 == 17) print 1700000000 + s, 999500, st, ot, 300, "ihl=3"
        }
    }'
}

# totals SCRIPT: upload frames, upload bytes, download frames, download bytes, bad headers, as
# the classifier counts them: to the station is upload, from it download, total length + 14.
totals() {
    awk -v st="$STATION" '
        $6 == "ihl=3" { bad++; next }
        $3 == st { uf++; ub += $5 + 14; next }
        $4 == st { df++; db += $5 + 14 }
        END { print uf + 0, ub + 0, df + 0, db + 0, bad + 0 }' "$1"
}

PORTS=()
for r in 1 2; do
    frames "$r" >"r$r.script"
    "$gencap" --script "r$r.pcap" <"r$r.script" || fail "gencap r$r"
    mkdir "run$r" "text$r"
    (cd "run$r" && "$replay" --metrics-detail --mac "$STATION" --metrics "../text$r/trafcast-r$r.prom" \
        "../r$r.pcap" 10 5 3 2 4 >console.txt 2>stderr.txt) || fail "replay r$r: $(cat "run$r/stderr.txt")"
    [[ -s run$r/stderr.txt ]] && fail "replay r$r wrote to standard error: $(cat "run$r/stderr.txt")"
    promtool check metrics <"text$r/trafcast-r$r.prom" >"lint$r.txt" 2>&1 ||
        fail "promtool check metrics on router $r's file: $(cat "lint$r.txt")"
    "$report" "run$r" >"report$r.txt" || fail "trafcast-report run$r"
    start_node_exporter "$PWD/text$r"
    PORTS+=("$NE_PORT")
done
start_prometheus "${PORTS[@]}"
echo "node_exporters on ${PORTS[*]}, prometheus on $PROM_PORT"
prom_wait 'count(trafcast_capturing == 0) == 2' 30 || exit 1

for r in 1 2; do
    sel="instance=\"127.0.0.1:${PORTS[r - 1]}\""
    read -r uf ub df db bad < <(totals "r$r.script")
    echo "router $r: upload $uf frames $ub bytes, download $df frames $db bytes, $bad bad headers"
    ((uf > 100 && df > 100 && bad > 10)) || fail "router $r: a script without enough traffic"
    for q in "trafcast_frames_total{$sel,direction=\"upload\"} $uf" \
        "trafcast_bytes_total{$sel,direction=\"upload\"} $ub" \
        "trafcast_frames_total{$sel,direction=\"download\"} $df" \
        "trafcast_bytes_total{$sel,direction=\"download\"} $db" \
        "trafcast_bad_header_frames_total{$sel} $bad" \
        "trafcast_ticks_total{$sel,kind=\"chunk\"} $(wc -l <"run$r/zintr.txt")" \
        "trafcast_ticks_total{$sel,kind=\"moving_average\"} $(wc -l <"run$r/estim.txt")" \
        "trafcast_info{$sel,interface=\"../r$r.pcap\",station=\"$STATION\"} 1"; do
        check "router $r: ${q% *} = ${q##* }" is "$(prom_value "${q% *}")" "${q##* }"
    done

    served_estimates_match "router $r: " "$sel" "run$r/estim.txt"
    served_errors_match "router $r: " "$sel" "report$r.txt"
done

# The fleet: every error of both routers weighs the same, so the mean is the reports' means
# weighed by their counts (the reports print six digits, hence the tolerance).
while read -r dir method; do
    want=$(awk -v d="$dir" -v m="$method" '$1 == d && $2 == m { n += $3; s += $3 * $5 }
        END { printf "%.17g", s / n }' report1.txt report2.txt)
    got=$(prom_value "sum by (direction, method) (trafcast_error_percent_sum{direction=\"$dir\",method=\"$method\"}) / sum by (direction, method) (trafcast_error_percent_count{direction=\"$dir\",method=\"$method\"})")
    check "fleet: $dir $method mean $got = $want (to six digits)" near "$got" "$want"
done < <(awk '$1 == "upload" || $1 == "download" { print $1, $2 }' report1.txt)

finish
