#!/usr/bin/env bash
# Two stations of one interface watched at once, the common case on a home router: two replays
# of one capture, one per --mac, both writing into one textfile directory behind the real
# node_exporter, scraped by the real Prometheus. Every sample of both files must be served, with
# its value, under names and labels no other sample has; node_exporter reports no collector
# error; promtool finds nothing wrong in either file or in what node_exporter serves. Then both
# stations in one replay command: its merged file is served the same way, with --metrics-detail
# and as it is by default (each sample of that one among the detailed file's).
# Usage: stations_test.sh BUILD_DIR   (exits 77 when prometheus or node_exporter is missing)
# shellcheck source=../script_lib.sh disable=SC2317 # the helpers below run through check
. "$(dirname "$0")/../script_lib.sh"
# shellcheck source=servers_lib.sh
. "$(dirname "$0")/servers_lib.sh"
servers_need
replay=$(program trafcast-replay) || exit 1
gencap=$(program gencap) || exit 1
make_tmpdir metrics-stations
SERVER_DIR=$TMP/servers
mkdir "$SERVER_DIR"
trap 'stop_servers; remove_tmpdir' EXIT
trap 'exit 130' INT TERM HUP
export LC_ALL=C

# The two stations talk to each other and to a third; each second has a few frames, so both
# replays fire every kind of tick and every family of the file has its samples.
A=02:00:00:00:00:0a
B=02:00:00:00:00:0b
C=02:00:00:00:00:0c
awk -v a="$A" -v b="$B" -v c="$C" 'BEGIN {
    for (s = 0; s < 300; s++) {
        print 1700000000 + s, 100000, a, b, 100 + (s * 37) % 1400
        print 1700000000 + s, 300000, b, c, 60 + (s * 53) % 900
        print 1700000000 + s, 600000, c, a, 200 + (s * 11) % 700
        if (s % 3 == 0) print 1700000000 + s, 900000, a, c, 1500
    }
}' | "$gencap" --script home.pcap || fail "gencap"

mkdir text
for st in "$A" "$B"; do
    name=${st//:/}
    mkdir "run-$name"
    (cd "run-$name" && "$replay" --metrics-detail --mac "$st" --metrics "../text/trafcast-$name.prom" \
        ../home.pcap 10 5 3 2 4 >console.txt 2>stderr.txt) ||
        fail "replay for $st: $(cat "run-$name/stderr.txt")"
    check "replay for $st: nothing on standard error" test ! -s "run-$name/stderr.txt"
    check "promtool check metrics passes on $st's file" \
        sh -c "promtool check metrics <text/trafcast-$name.prom >lint-$name.txt 2>&1"
done

# samples FILE...: "name{sorted labels} value" for every trafcast sample, values as numbers
# (node_exporter writes 1.7e+09 where trafcast writes 1700000000), NaN kept as NaN.
samples() {
    python3 - "$@" <<'EOF'
import re, sys
line_re = re.compile(r'^(trafcast_\w+)\{(.*)\} (\S+)$')
label_re = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')
for path in sys.argv[1:]:
    for line in open(path, encoding="utf-8"):
        m = line_re.match(line.rstrip("\n"))
        if not m:
            continue
        labels = ",".join(f'{k}="{v}"' for k, v in sorted(label_re.findall(m.group(2))))
        value = float(m.group(3))
        print(f"{m.group(1)}{{{labels}}} {value!r}")
EOF
}

samples text/*.prom | sort >written.txt
total=$(wc -l <written.txt)
check "both files hold samples of every family ($total in all)" test "$total" -gt 100
check "no two samples of the files share a name and labels" \
    test "$(cut -d' ' -f1 written.txt | sort | uniq -d | wc -l)" = 0
for st in "$A" "$B"; do
    check "every sample of $st's file names its station" \
        is "$(grep -c "station=\"$st\"" written.txt)" "$(grep -vc '^#' "text/trafcast-${st//:/}.prom")"
done

start_node_exporter "$PWD/text"
curl -fsS -o served.txt -w '%{http_code}\n' "http://127.0.0.1:$NE_PORT/metrics" >status.txt ||
    fail "node_exporter did not answer"
check "node_exporter answers 200" is "$(cat status.txt)" 200
check "node_exporter reports no collector error" \
    grep -qx 'node_textfile_scrape_error 0' served.txt
check "node_exporter logs no duplicate sample" \
    sh -c "! grep -q 'collected before' '$SERVER_DIR'/node-exporter-*.log"
samples served.txt | sort >served-trafcast.txt
check "every sample of both stations is served, with its value" \
    cmp -s written.txt served-trafcast.txt
check "promtool check metrics passes on what node_exporter serves" \
    sh -c 'promtool check metrics <served.txt >lint-served.txt 2>&1'

start_prometheus "$NE_PORT"
prom_wait 'count(trafcast_capturing == 0) == 2' 30 || exit 1
check "Prometheus holds every sample of both stations as a series of its own" \
    is "$(prom_value 'count({__name__=~"trafcast_.*"})')" "$total"
check "Prometheus sees the two stations" \
    is "$(prom_query 'count by (station) (trafcast_info)' | cut -d' ' -f1 | tr '\n' ' ')" \
    "station=$A station=$B "

# The same stations watched by one command, in one process: its one metrics file holds both
# stations, each family's # HELP and # TYPE once, the stop and (with --history over three hours)
# the forecasts of each station kept; and the same file as it is without --metrics-detail.
S=1767222600  # 2025-12-31T23:10:00Z: the hours from 23:00, 00:00 and 01:00 close
awk -v a="$A" -v b="$B" -v c="$C" -v t0="$S" 'BEGIN {
    for (s = 0; s < 10800; s++) {
        print t0 + s, 100000, a, b, 100 + (s * 37) % 1400
        print t0 + s, 300000, b, c, 60 + (s * 53) % 900
        print t0 + s, 600000, c, a, 200 + (s * 11) % 700
    }
}' | "$gencap" --script hours.pcap || fail "gencap of hours"
mkdir one-command merged
(cd one-command && TZ=UTC "$replay" --mac "$A" --mac "$B" --history ./ --quota 100M \
    --metrics-detail --metrics ../merged/trafcast.prom ../hours.pcap 10 5 3 2 4 >console.txt 2>stderr.txt) ||
    fail "one replay of both stations: $(cat one-command/stderr.txt)"
check "one command: nothing on standard error" test ! -s one-command/stderr.txt
check "promtool check metrics passes on the merged file" \
    sh -c 'promtool check metrics <merged/trafcast.prom >lint-merged.txt 2>&1'
check "each family's # HELP once" \
    is "$(grep '^# HELP ' merged/trafcast.prom | cut -d' ' -f3 | sort | uniq -d | wc -l)" 0
check "each family's # TYPE once" \
    is "$(grep '^# TYPE ' merged/trafcast.prom | cut -d' ' -f3 | sort | uniq -d | wc -l)" 0
for st in "$A" "$B"; do
    for family in trafcast_stopped trafcast_family_frames_total trafcast_forecast_bytes \
        trafcast_period_end_timestamp_seconds trafcast_quota_projected_timestamp_seconds \
        trafcast_forecast_abs_error_bytes_sum; do
        check "the merged file: $family of $st" \
            grep -q "^$family{interface=\"[^\"]*\",station=\"$st\"" merged/trafcast.prom
    done
    check "the merged file: $st's 45 forecast bytes (3 horizons, 3 directions, 5 bounds)" \
        test "$(grep -c "^trafcast_forecast_bytes{.*station=\"$st\"" merged/trafcast.prom)" = 45
done
samples merged/trafcast.prom | sort >merged-written.txt
check "no two samples of the merged file share a name and labels" \
    test "$(cut -d' ' -f1 merged-written.txt | sort | uniq -d | wc -l)" = 0
first_port=$NE_PORT
start_node_exporter "$PWD/merged"
check "a node_exporter of its own" test "$NE_PORT" != "$first_port"
curl -fsS -o merged-served.txt "http://127.0.0.1:$NE_PORT/metrics" || fail "node_exporter did not answer"
check "node_exporter reports no collector error for the merged file" \
    grep -qx 'node_textfile_scrape_error 0' merged-served.txt
samples merged-served.txt | sort >merged-served-trafcast.txt
check "every sample of both stations in the merged file is served, with its value" \
    cmp -s merged-written.txt merged-served-trafcast.txt
check "promtool check metrics passes on what node_exporter serves of the merged file" \
    sh -c 'promtool check metrics <merged-served.txt >lint-merged-served.txt 2>&1'

# The same command without --metrics-detail: the file as it is by default, served alike, each of
# its samples one of the detailed file's.
mkdir default-command default
(cd default-command && TZ=UTC "$replay" --mac "$A" --mac "$B" --history ./ --quota 100M \
    --metrics ../default/trafcast.prom ../hours.pcap 10 5 3 2 4 >console.txt 2>stderr.txt) ||
    fail "one replay of both stations, the default file: $(cat default-command/stderr.txt)"
check "the default file: nothing on standard error" test ! -s default-command/stderr.txt
samples default/trafcast.prom | sort >default-written.txt
check "the default file: its samples are among the detailed file's ($(wc -l <default-written.txt))" \
    test -s default-written.txt -a -z "$(comm -23 default-written.txt merged-written.txt)"
for st in "$A" "$B"; do
    check "the default file: $st's forecasts of both directions summed" \
        is "$(grep -c "^trafcast_forecast_bytes{.*station=\"$st\",.*direction=\"sum\"" default/trafcast.prom)" 15
done
start_node_exporter "$PWD/default"
curl -fsS -o default-served.txt "http://127.0.0.1:$NE_PORT/metrics" || fail "node_exporter did not answer"
check "node_exporter reports no collector error for the default file" \
    grep -qx 'node_textfile_scrape_error 0' default-served.txt
samples default-served.txt | sort >default-served-trafcast.txt
check "every sample of the default file is served, with its value" \
    cmp -s default-written.txt default-served-trafcast.txt
check "promtool check metrics passes on what node_exporter serves of the default file" \
    sh -c 'promtool check metrics <default-served.txt >lint-default-served.txt 2>&1'

finish
