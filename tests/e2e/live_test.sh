#!/usr/bin/env bash
# live_test.sh: end-to-end run of the real trafcast on a veth pair in a private namespace.
# Usage: bash tests/e2e/live_test.sh BUILD_DIR   (root; exits 77 when it cannot run here)
#
# trafcast captures on one end with chunkint 2, mavgint 1, stochint 1, stochintd 1, bollint 2,
# so a chunk, stochastic and moving-average tick is due every second second. sendframes sends,
# for about 11 s, a mix of frames on the other end: uploads to the monitored station, downloads
# from it, frames between other stations (two of them differ from the station's address in one
# bit), non-IPv4 frames and a few with a bad header length. After a pause one more download
# comes alone in its second; then the test types q, which ends the run at once. Before it
# types q, the console lines of the ticks must already be in the stdout file (the console is
# flushed after every report line, so nothing waits in a buffer).
#
# The test runs on the wall clock and never assumes which second a frame lands in. It asserts only what holds wherever the
# boundaries fall and what only a live capture can show: every frame sent reaches the capture
# end, the station's frames are told from near misses, other stations, ARP and bad headers on
# the wire, each per-second line of "alltrafic.txt" holds whole frames of the right direction
# (the frame sizes are chosen so that every value shows how many frames of which kind it
# holds), each frame counts once, in its own second, the seconds listed decide
# which ticks had to fire, the console is flushed before q and q ends the run at once, and the
# four files and the console have one line of the right shape per tick.
#
# What the steps compute from those seconds (chunk means over t-2..t, moving averages, bands,
# extrapolation, estimates, the previous record and the percent errors) is left to the unit
# tests, which run these settings and frame sizes with a driven clock: in
# tests/estimation/pipeline_test.cpp the by-hand case LiveSettingsThroughLateTicksAndASilentDownload
# and the reference-model runs live_settings_*, beside tests/accounting/chunker_test.cpp,
# tests/indicators/*_test.cpp and tests/estimation/estimation_test.cpp.

export E2E_NAME=live
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"
e2e_setup

# Frame sizes as trafcast counts them (IPv4 total length + 14). Upload and download sizes have
# no common multiple below 157 frames, and the sizes of the frames that must not count (other
# stations 1014, bad header 214, non-IPv4 164) are no multiple of either within a second.
UP=114   # total length 100
DOWN=314 # total length 300
PEER_A=02:00:00:00:00:0a
PEER_B=02:00:00:00:00:0b
# The station's address with the lowest bit of its last byte flipped: a near miss.
last=$((16#${E2E_STATION##*:} ^ 1))
NEAR=$(printf '%s:%02x' "${E2E_STATION%:*}" "$last")
CYCLES=55
RATE=50 # frames per second; 10 frames per cycle, so 5 cycles a second, about 11 s in all

W=$E2E_TMP/run
mkdir -p "$W"
mkfifo "$W/stdin.fifo"
exec 3<>"$W/stdin.fifo"

rx_packets() {
    e2e_ns cat "/sys/class/net/$E2E_MON/statistics/rx_packets"
}

# One cycle: 4 uploads (one padded on the wire, one cut short of its length field, one from
# the station to itself, counted once as upload), 2 downloads, 3 frames of other stations,
# one ARP frame to the station. Every 15th cycle one frame to the station has header length 4.
make_script() {
    local c
    for c in $(seq "$CYCLES"); do
        echo "$E2E_STATION $PEER_A 100 1"
        echo "$PEER_A $E2E_STATION 300 1"
        echo "$PEER_B $PEER_A 1000 1"
        echo "$E2E_STATION $PEER_A 100 1 bytes=200"
        echo "$NEAR $PEER_A 1000 1"
        echo "$PEER_B $E2E_STATION 300 1"
        echo "$E2E_STATION $PEER_B 100 1 bytes=60"
        echo "$PEER_A $NEAR 1000 1"
        echo "$E2E_STATION $E2E_STATION 100 1"
        echo "$E2E_STATION $PEER_A 150 1 type=0806"
        if [ $((c % 15)) -eq 0 ]; then
            echo "$E2E_STATION $PEER_A 200 1 ihl=4"
        fi
    done
}

# Reads "NAME frames=N bytes=B wire=W" lines of a sendframes summary: sets SENT_<NAME>.
SENT_sent=0 SENT_upload=0 SENT_download=0 SENT_badheader=0
read_summary() {
    local name frames rest
    while read -r name frames rest; do
        [[ $frames == frames=* ]] || continue
        printf -v "SENT_${name}" '%s' "${frames#frames=}"
    done <"$1"
}

echo "== run"
T0=$(date +%s)
rx0=$(rx_packets)
e2e_start_trafcast "$W" "$W/stdin.fifo" 2 1 1 1 2
make_script >"$W/frames.script"
e2e_send --script --rate "$RATE" --station "$E2E_STATION" <"$W/frames.script" >"$W/sent.txt"
read_summary "$W/sent.txt"
echo "sent: $(tr '\n' ';' <"$W/sent.txt")"
check "trafcast still runs after the traffic" e2e_running
# libpcap may hand frames over up to a second late: 2.5 s after the traffic, the last frame is
# handled in a second of its own, which is still live (never written) at the quit.
sleep 2.5
e2e_send --dst "$PEER_A" --src "$E2E_STATION" --len 300 --count 1 --station "$E2E_STATION" \
    >"$W/sent-last.txt"
sleep 1.5
sma_before_q=$(grep -c "SMA" "$W/stdout" 2>/dev/null)
check "the report lines are in the stdout file before q ($sma_before_q lines with SMA)" \
    test "${sma_before_q:-0}" -ge 3
printf 'q\n' >&3
T1=$(date +%s)
e2e_expect_exit 1 q
rx1=$(rx_packets)

NU=$SENT_upload                # uploads sent (all before the quit)
ND=$((SENT_download + 1))      # downloads sent, the last frame included
NBAD=$SENT_badheader
SENT_ALL=$((SENT_sent + 1))
check "the monitor end received every frame sent ($((rx1 - rx0)) of $SENT_ALL)" \
    test $((rx1 - rx0)) -eq "$SENT_ALL"
check "standard error is empty" test ! -s "$W/stderr"

cd "$W" || e2e_die "no run directory"
export LC_ALL=C

echo "== standard output"
re_start='^starttime ([0-9]+) $'
re_bad='^ Spatne zadana adresa: 16 bytes$'
re_cas="^Cas ([0-9]+)"$'\xc2\xa0'"SMA (-?[0-9]+) extrapolace (-?[0-9]+) odhad (-?[0-9]+)$"
starts=0 bads=0 odd=0 STARTTIME=""
CAS_T=() CAS_SMA=() CAS_EXTR=() CAS_EST=()
while IFS= read -r line; do
    if [[ $line =~ $re_start ]]; then
        starts=$((starts + 1))
        STARTTIME=${BASH_REMATCH[1]}
    elif [[ $line =~ $re_bad ]]; then
        bads=$((bads + 1))
    elif [[ $line =~ $re_cas ]]; then
        CAS_T+=("${BASH_REMATCH[1]}")
        CAS_SMA+=("${BASH_REMATCH[2]}")
        CAS_EXTR+=("${BASH_REMATCH[3]}")
        CAS_EST+=("${BASH_REMATCH[4]}")
    else
        odd=$((odd + 1))
        echo "  unexpected line: $(printf '%s' "$line" | od -c | head -n 3)"
    fi
done <stdout
check "exactly one 'starttime N ' line (got $starts)" test "$starts" -eq 1
check "starttime $STARTTIME is an epoch second within the run ($T0..$T1)" \
    test -n "$STARTTIME" -a "${STARTTIME:-0}" -ge "$T0" -a "${STARTTIME:-0}" -le "$T1"
check "one ' Spatne zadana adresa: 16 bytes' line per bad-header frame ($bads of $NBAD)" \
    test "$bads" -eq "$NBAD" -a "$NBAD" -gt 0
check "no other console lines" test "$odd" -eq 0
check "the console ends with a line end" test "$(tail -c 1 stdout | od -An -c | tr -d ' ')" = '\n'

echo "== alltrafic.txt"
OFF=() DWN=() UPL=()
bad_lines=0
if [ -f alltrafic.txt ]; then
    while IFS= read -r line; do
        if [[ $line =~ ^(0|[1-9][0-9]*)\ (0|[1-9][0-9]*)\ (0|[1-9][0-9]*)$ ]]; then
            OFF+=("${BASH_REMATCH[1]}")
            DWN+=("${BASH_REMATCH[2]}")
            UPL+=("${BASH_REMATCH[3]}")
        else
            bad_lines=$((bad_lines + 1))
            echo "  malformed line: '$line'"
        fi
    done <alltrafic.txt
fi
n=${#OFF[@]}
check "alltrafic.txt lines read 'offset dwn upl'" test "$bad_lines" -eq 0
check "alltrafic.txt has a line for most of the ~11 s of traffic ($n lines)" test "$n" -ge 8
check "the first line is second 0" test "${OFF[0]:-x}" = 0
incr=1 mult=1 nonempty=1 fu_sum=0 fd_sum=0
for ((i = 0; i < n; i++)); do
    ((i > 0 && OFF[i] <= OFF[i - 1])) && incr=0
    if ((UPL[i] % UP != 0 || DWN[i] % DOWN != 0)); then
        mult=0
        echo "  second ${OFF[i]}: upload ${UPL[i]} / download ${DWN[i]} is not whole frames"
    fi
    fu=$((UPL[i] / UP)) fd=$((DWN[i] / DOWN))
    # A second gets a line only when a frame arrived in it.
    ((fu + fd < 1)) && nonempty=0
    fu_sum=$((fu_sum + fu)) fd_sum=$((fd_sum + fd))
done
check "offsets increase" test "$incr" -eq 1
check "every upload value is a multiple of $UP and every download one of $DOWN (no other frame counted, no direction mixed up)" \
    test "$mult" -eq 1
check "every line holds at least one frame" test "$nonempty" -eq 1
# Every frame counts once, in the second it arrived in; the second live at the quit (the last
# download alone) is never written.
check "written uploads = uploads sent ($fu_sum = $NU)" test "$fu_sum" -eq "$NU"
check "written downloads = downloads sent but the last ($fd_sum = $((ND - 1)))" \
    test "$fd_sum" -eq $((ND - 1))

echo "== zintr.txt"
ZT=() bad_lines=0
if [ -f zintr.txt ]; then
    while IFS= read -r line; do
        if [[ $line =~ ^(-?[0-9]+)\ (-?[0-9]+)\ (-?[0-9]+)$ ]]; then
            ZT+=("${BASH_REMATCH[1]}")
        else
            bad_lines=$((bad_lines + 1))
            echo "  malformed line: '$line'"
        fi
    done <zintr.txt
fi
nz=${#ZT[@]}
check "zintr.txt lines read 't avgupl avgdwn'" test "$bad_lines" -eq 0
e2e_expected_ticks
check "chunk ticks at exactly ${E2E_TICKS[*]:-none} (got ${ZT[*]:-none})" \
    test "${ZT[*]:-}" = "${E2E_TICKS[*]:-}"
check "several chunk ticks fired ($nz)" test "$nz" -ge 3

echo "== data.txt, estim.txt and the report lines"
re_int='^-?(0|[1-9][0-9]*)$'
# The C library's %g with precision 6, as the default stream format writes a double.
re_dbl='^-?(inf|nan|(0|[1-9][0-9]*)(\.[0-9]*[1-9])?|[1-9](\.[0-9]*[1-9])?e[+-][0-9][0-9][0-9]?)$'
sig_digits() { # significant digits of a plain or exponent-form number
    local m=${1#-}
    m=${m%%e*}
    m=${m/./}
    m=${m#"${m%%[1-9]*}"}
    echo ${#m}
}
is_dbl() {
    [[ $1 =~ $re_dbl ]] || return 1
    [[ $1 == *inf || $1 == *nan ]] && return 0
    (($(sig_digits "$1") <= 6))
}
DATA=() ESTIM=()
[ -f data.txt ] && mapfile -t DATA <data.txt
[ -f estim.txt ] && mapfile -t ESTIM <estim.txt
check "data.txt exists" test -f data.txt
check "estim.txt exists" test -f estim.txt
check "data.txt has one line per moving-average tick (${#DATA[@]} of $nz)" test "${#DATA[@]}" -eq "$nz"
check "estim.txt has one line per moving-average tick (${#ESTIM[@]} of $nz)" test "${#ESTIM[@]}" -eq "$nz"
check "one report line on the console per moving-average tick (${#CAS_T[@]} of $nz)" \
    test "${#CAS_T[@]}" -eq "$nz"
data_fmt=1 est_fmt=1 keys_ok=1 cas_ok=1
for ((k = 0; k < nz; k++)); do
    read -r -a f <<<"${DATA[k]:-}"
    if ((${#f[@]} != 15)) || [[ "${DATA[k]}" != "${f[*]}" ]]; then
        data_fmt=0
        echo "  data.txt line $((k + 1)) is not 15 fields: '${DATA[k]:-}'"
    else
        lf=1
        for v in "${f[@]}"; do [[ $v =~ $re_int ]] || lf=0; done
        if ((!lf)); then
            data_fmt=0
            echo "  data.txt line $((k + 1)) has a non-integer: '${DATA[k]}'"
        fi
    fi

    read -r -a e <<<"${ESTIM[k]:-}"
    if ((${#e[@]} != 19)) || [[ "${ESTIM[k]}" != "${e[*]}" ]]; then
        est_fmt=0
        echo "  estim.txt line $((k + 1)) is not 19 fields: '${ESTIM[k]:-}'"
        continue
    fi
    lf=1
    for j in 0 1 2 3 4 7 8 11 12 15 16; do [[ ${e[j]} =~ $re_int ]] || lf=0; done
    for j in 5 6 9 10 13 14 17 18; do is_dbl "${e[j]}" || lf=0; done
    if ((!lf)); then
        est_fmt=0
        echo "  estim.txt line $((k + 1)) has a malformed field: '${ESTIM[k]}'"
        continue
    fi
    # With mavgint 1 the moving-average tick fires with every chunk tick, for its boundary.
    if [ "${f[0]:-}" != "${ZT[k]}" ] || [ "${e[0]}" != "${ZT[k]}" ]; then
        keys_ok=0
        echo "  tick $((k + 1)) at ${ZT[k]}: data.txt '${DATA[k]:-}', estim.txt '${ESTIM[k]}'"
    fi
    # The console is a file here, written through the C library's buffer: the report line the
    # live run left there must be the one for the same tick as the estim.txt line.
    if [ "${CAS_T[k]:-}" != "${e[0]}" ] || [ "${CAS_SMA[k]:-}" != "${e[2]}" ] ||
        [ "${CAS_EXTR[k]:-}" != "${e[4]}" ] || [ "${CAS_EST[k]:-}" != "${e[16]}" ]; then
        cas_ok=0
        echo "  report line $((k + 1)): Cas ${CAS_T[k]:-?} SMA ${CAS_SMA[k]:-?} extrapolace ${CAS_EXTR[k]:-?} odhad ${CAS_EST[k]:-?}; estim.txt '${ESTIM[k]}'"
    fi
done
check "data.txt lines are 15 integers" test "$data_fmt" -eq 1
check "estim.txt lines are 19 fields, ints and %g doubles" test "$est_fmt" -eq 1
check "data.txt and estim.txt lines carry the chunk ticks' offsets" test "$keys_ok" -eq 1
check "console lines 'Cas t<NBSP>SMA smadwn extrapolace extrdwn odhad estdwn' match estim.txt" \
    test "$cas_ok" -eq 1

if [ "$FAILS" -ne 0 ]; then
    for file in stdout stderr alltrafic.txt zintr.txt data.txt estim.txt; do
        echo "---- $file"
        cat -v "$file" 2>/dev/null | head -n 40
    done
fi
finish
