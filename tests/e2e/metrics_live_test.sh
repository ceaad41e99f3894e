#!/usr/bin/env bash
# shellcheck disable=SC2317 # the helpers below run through check
# metrics_live_test.sh: the live trafcast --metrics on a veth pair in a private namespace, read
# through a real node_exporter and Prometheus on 127.0.0.1.
# Usage: bash tests/e2e/metrics_live_test.sh BUILD_DIR   (root; 77 when it cannot run here)
#
# trafcast runs with settings 2 1 1 1 2 (every tick due each second second). While it waits for
# its first frame, Prometheus already sees it capturing. sendframes then sends some 10 s of
# uploads, downloads, frames of other stations and a few with a bad header length; after a
# pause one more download closes the last second of that traffic, and q ends the run. Then
# Prometheus must show: the capture ended; frames and bytes per direction and bad-header frames
# as sendframes counted them; the last SMA and estimates of estim.txt; and per direction and
# method trafcast-report's count and mean of the percent errors.

export E2E_NAME=metrics
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"
# shellcheck source=../prometheus/servers_lib.sh
source "$(dirname "$0")/../prometheus/servers_lib.sh"
servers_need
e2e_setup
REPORT=$(program trafcast-report) || exit 1
export LC_ALL=C

PEER_A=02:00:00:00:00:0a
PEER_B=02:00:00:00:00:0b
W=$E2E_TMP/run
mkdir -p "$W" "$E2E_TMP/text"
SERVER_DIR=$E2E_TMP/servers
mkdir -p "$SERVER_DIR"
PROM_FILE=$E2E_TMP/text/trafcast-$E2E_MON.prom

start_node_exporter "$E2E_TMP/text"
NE=$NE_PORT
start_prometheus "$NE"
# The EXIT trap of netns_lib stops what E2E_PIDS holds.
E2E_PIDS+=("${SERVER_PIDS[@]}")
SEL="instance=\"127.0.0.1:$NE\",interface=\"$E2E_MON\""

mkfifo "$W/stdin.fifo"
exec 3<>"$W/stdin.fifo"
E2E_TC_OPTIONS=(--metrics-detail --metrics "$PROM_FILE")
e2e_start_trafcast "$W" "$W/stdin.fifo" 2 1 1 1 2

echo "== before the first frame"
if prom_wait "trafcast_capturing{$SEL} == 1" 20; then
    check_passed "Prometheus sees the monitor capturing before any traffic"
else
    check_failed "Prometheus never saw trafcast_capturing 1"
fi
check "trafcast_info names the station $E2E_STATION" \
    test "$(prom_value "trafcast_info{$SEL,station=\"$E2E_STATION\"}")" = 1

echo "== traffic"
make_script() {
    local c
    for c in $(seq 50); do
        echo "$E2E_STATION $PEER_A 100 1"
        echo "$PEER_A $E2E_STATION 300 1"
        echo "$PEER_B $PEER_A 1000 1"
        echo "$E2E_STATION $PEER_B $((40 + c * 20)) 1"
        echo "$PEER_B $E2E_STATION $((1400 - c * 20)) 1"
        [ $((c % 10)) -eq 0 ] && echo "$E2E_STATION $PEER_A 200 1 ihl=4"
    done
}
make_script >"$W/frames.script"
e2e_send --script --rate 25 --station "$E2E_STATION" <"$W/frames.script" >"$W/sent.txt"
SENT_upload_frames=0 SENT_upload_bytes=0 SENT_download_frames=0 SENT_download_bytes=0
SENT_badheader_frames=0
while read -r name frames bytes _; do
    [[ $frames == frames=* && $bytes == bytes=* ]] || continue
    printf -v "SENT_${name}_frames" '%s' "${frames#frames=}"
    printf -v "SENT_${name}_bytes" '%s' "${bytes#bytes=}"
done <"$W/sent.txt"
echo "sent: $(tr '\n' ';' <"$W/sent.txt")"
sleep 2.5
e2e_send --dst "$PEER_A" --src "$E2E_STATION" --len 300 --count 1 --station "$E2E_STATION" \
    >/dev/null
sleep 1.5
printf 'q\n' >&3
e2e_expect_exit 2 q
exec 3>&-
check "standard error is empty" test ! -s "$W/stderr"
lint() {
    promtool check metrics <"$PROM_FILE"
}
check "promtool check metrics passes on the file" lint
check "the file says the capture was stopped as asked" \
    grep -qxF "trafcast_stopped{interface=\"$E2E_MON\",station=\"$E2E_STATION\"} 1" "$PROM_FILE"

echo "== what Prometheus sees"
if prom_wait "trafcast_capturing{$SEL} == 0" 20; then
    check_passed "Prometheus sees the capture ended"
else
    check_failed "Prometheus never saw trafcast_capturing 0"
fi
UF=$SENT_upload_frames UB=$SENT_upload_bytes
DF=$((SENT_download_frames + 1)) DB=$((SENT_download_bytes + 314))
((UF > 0 && DF > 1 && SENT_badheader_frames > 0)) || check_failed "sendframes summary unread: $(cat "$W/sent.txt")"
for q in "trafcast_frames_total{$SEL,direction=\"upload\"} $UF" \
    "trafcast_bytes_total{$SEL,direction=\"upload\"} $UB" \
    "trafcast_frames_total{$SEL,direction=\"download\"} $DF" \
    "trafcast_bytes_total{$SEL,direction=\"download\"} $DB" \
    "trafcast_bad_header_frames_total{$SEL} $SENT_badheader_frames" \
    "trafcast_ticks_total{$SEL,kind=\"chunk\"} $(wc -l <"$W/zintr.txt")" \
    "trafcast_ticks_total{$SEL,kind=\"moving_average\"} $(wc -l <"$W/estim.txt")"; do
    check "${q% *} = ${q##* }" is "$(prom_value "${q% *}")" "${q##* }"
done
served_estimates_match "" "$SEL" "$W/estim.txt"
"$REPORT" "$W" >"$W/report.txt" || check_failed "trafcast-report"
served_errors_match "" "$SEL" "$W/report.txt"

finish
