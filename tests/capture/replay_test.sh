#!/usr/bin/env bash
# replay_test.sh: trafcast-replay on capture files written by gencap. Checks the four files and
# the console against values worked out from the counting rules, determinism, standard input,
# pcapng, --mac, --stations, --help and --version, a file damaged in the middle, and every
# error path.
# Usage: bash tests/capture/replay_test.sh BUILD_DIR

# The settings in $SET and $settings split into arguments on purpose, and the single-quoted
# checks are expanded by eval when they run.
# shellcheck disable=SC2086,SC2016
# shellcheck source=../script_lib.sh disable=SC2317 # the helpers below run through check
. "$(dirname "$0")/../script_lib.sh"
REPLAY=$(program trafcast-replay) || exit 1
LIVE=$(program trafcast) || exit 1
GENCAP=$(program gencap) || exit 1
make_tmpdir replay

# same_text WHAT EXPECTED-TEXT FILE: the file holds exactly the text (and a final newline).
same_text() {
    local what=$1 want=$2 file=$3
    if [ "$(cat "$file" 2>/dev/null; echo x)" = "$want"$'\n'x ]; then
        check_passed "$what"
    else
        check_failed "$what"
        echo "    expected:"
        printf '%s\n' "$want" | sed 's/^/      /'
        echo "    got:"
        sed 's/^/      /' "$file" 2>/dev/null
    fi
}
# replay DIR ARGS...: runs trafcast-replay in DIR (created), console to DIR/out, errors to
# DIR/err, exit status to DIR/rc.
replay() {
    local dir=$1
    shift
    mkdir -p "$dir"
    (cd "$dir" && "$REPLAY" "$@" >out 2>err </dev/null; echo $? >rc)
}
rc_is() { [ "$(cat "$1/rc")" = "$2" ]; }
one_line() { [ "$(wc -l <"$1")" -eq 1 ] && [ -s "$1" ]; }
no_files() { ! ls "$1"/*.txt >/dev/null 2>&1; }
same_dirs() {
    local a=$1 b=$2 f
    for f in out alltrafic.txt zintr.txt data.txt estim.txt; do
        [ ! -e "$a/$f" ] && [ ! -e "$b/$f" ] && continue
        cmp -s "$a/$f" "$b/$f" || { echo "    $a/$f and $b/$f differ"; return 1; }
    done
}
fields_per_line() { awk -v n="$2" 'NF != n { bad = 1 } END { exit bad }' "$1"; }
line_count() { [ "$(wc -l <"$1")" -eq "$2" ]; }

S=$(sed -n 's/^TRAFCAST_MAC:STRING=//p' "$BUILD/CMakeCache.txt" | head -n 1)
[[ $S =~ ^[0-9a-f]{2}(:[0-9a-f]{2}){5}$ ]] || { echo "FAILED: no TRAFCAST_MAC in the cache"; exit 1; }
O1=02:00:00:00:00:01
O2=02:00:00:00:00:02
T=1700000000

# The fixture, settings chunkint 2, mavgint 2, stochint 1, stochintd 1, bollint 1. Sizes are
# TOTLEN + 14. Each frame counts in its own second only; the frame that opens a second closes
# the one before.
#   second 0: up 114, down 1014; not counted: two other stations, an IPv6 frame of the
#             station (the filter "ip" drops it), a header length of 4 words (reported)
#   second 1: down 500 (closes 0: 0 1014 114), station to itself = up 100, a 17-byte capture
#             (not counted), an 18-byte capture of a 50-byte frame (counted: down 50)
#   second 2: up 200 (closes 1: 1 550 100)      second 3: down 1000 (closes 2: 2 0 200)
#   second 4: down 50 (closes 3: 3 1000 0), up 60
#   second 5: up 70 (closes 4: 4 50 60)          second 6: down 2000 (closes 5: 5 0 70)
#   second 7: down 40 (closes 6: 6 2000 0)       second 8: up 1000 (closes 7: 7 40 0)
#   second 9: up 34 (closes 8: 8 0 1000); the file ends, second 9 is never written.
cat >fixture.txt <<EOF
# sec usec dst src totlen [options]
$T 0 $S $O1 100
$T 500000 $O1 $S 1000
$T 600000 $O2 $O1 500
$T 700000 $O1 $S 300 type=86dd
$T 800000 $O1 $S 200 ihl=4
$((T + 1)) 0 $O1 $S 486
$((T + 1)) 100000 $S $S 86
$((T + 1)) 200000 $O1 $S 1000 caplen=17
$((T + 1)) 300000 $O1 $S 36 caplen=18
$((T + 2)) 0 $S $O1 186
$((T + 3)) 0 $O2 $S 986
$((T + 4)) 0 $O1 $S 36
$((T + 4)) 1 $S $O1 46
$((T + 5)) 0 $S $O2 56
$((T + 6)) 0 $O1 $S 1986
$((T + 7)) 0 $O1 $S 26
$((T + 8)) 0 $S $O1 986
$((T + 9)) 0 $S $O1 20
EOF
"$GENCAP" --script fixture.pcap <fixture.txt || { echo "FAILED: gencap --script"; exit 1; }
SET="2 2 1 1 1"

echo "counting a known fixture"
replay a ../fixture.pcap $SET
check "exit status 0 at the end of the file" rc_is a 0
check "nothing on standard error" test ! -s a/err
same_text "alltrafic.txt: offset, download, upload of each closed second" \
"0 1014 114
1 550 100
2 0 200
3 1000 0
4 50 60
5 0 70
6 2000 0
7 40 0
8 0 1000" a/alltrafic.txt
# Chunk t takes the records keyed t-2..t: keys 1,2 then 2..4, 4..6, 6..8 (means truncate):
# (114 + 100)/2, (1014 + 550)/2; (100 + 200 + 0)/3, (550 + 0 + 1000)/3; (0 + 60 + 70)/3,
# (1000 + 50 + 0)/3; (70 + 0 + 0)/3, (0 + 2000 + 40)/3.
same_text "zintr.txt: chunk means (upload, download)" \
"2 107 782
4 100 516
6 43 350
8 23 680" a/zintr.txt
# Moving-average ticks at 4, 6, 8. With stochint 1 the SMA is the newest chunk mean and the
# EMA is 2/3 of it (no earlier indicator record lies in a one-chunk window).
check "data.txt: one line of 15 fields per moving-average tick" \
    eval 'line_count a/data.txt 3 && fields_per_line a/data.txt 15'
check "estim.txt: one line of 19 fields per moving-average tick" \
    eval 'line_count a/estim.txt 3 && fields_per_line a/estim.txt 19'
same_text "data.txt: offsets, SMA and EMA of each tick" \
"4 100 516 66 344
6 43 350 28 233
8 23 680 15 453" <(awk '{ print $1, $6, $7, $8, $9 }' a/data.txt)
# First tick: no earlier prediction, so every estimate is the SMA and every error 100%.
same_text "estim.txt: the first tick predicts the SMA itself" \
"4 100 516 100 516 100 100 100 516 100 100 100 516 100 100 100 516 100 100" \
    <(head -n 1 a/estim.txt)
same_text "estim.txt: SMA of the later ticks, second tick's errors still against 0" \
"6 43 350 100 100 100 100 100 100 100 100
8 23 680" <(awk 'NR == 2 { print $1, $2, $3, $6, $7, $10, $11, $14, $15, $18, $19 }
                   NR == 3 { print $1, $2, $3 }' a/estim.txt)
NBSP=$'\xc2\xa0'
read -r _ _ _ _ e6 _ _ _ _ _ _ _ _ _ _ _ o6 _ < <(sed -n 2p a/estim.txt)
read -r _ _ _ _ e8 _ _ _ _ _ _ _ _ _ _ _ o8 _ < <(sed -n 3p a/estim.txt)
same_text "console: start line, bad header, chunk texts and download reports" \
"starttime $T 
 Spatne zadana adresa: 16 bytes
Cas 2${NBSP}Cas 4${NBSP}SMA 516 extrapolace 516 odhad 516
Cas 6${NBSP}SMA 350 extrapolace $e6 odhad $o6
Cas 8${NBSP}SMA 680 extrapolace $e8 odhad $o8" a/out

echo "determinism, standard input, pcapng"
replay b ../fixture.pcap $SET
check "the same file twice gives the same bytes" same_dirs a b
mkdir -p stdin
(cd stdin && "$REPLAY" - $SET <../fixture.pcap >out 2>err; echo $? >rc)
check "FILE - reads standard input" eval 'rc_is stdin 0 && same_dirs a stdin'
"$GENCAP" --script --pcapng fixture.pcapng <fixture.txt
replay ng ../fixture.pcapng $SET
check "pcapng input gives the same analysis" eval 'rc_is ng 0 && same_dirs a ng'
check "the pcapng file really is pcapng" \
    eval '[ "$(head -c 4 fixture.pcapng | od -An -tx1 | tr -d " ")" = 0a0d0d0a ]'

"$GENCAP" --seed 7 --seconds 300 --rate 40 model.pcap
replay m1 ../model.pcap 10 5 3 2 4
replay m2 ../model.pcap 10 5 3 2 4
check "a generated file: exit 0, nothing on standard error" eval 'rc_is m1 0 && test ! -s m1/err'
check "a generated file twice gives the same bytes" same_dirs m1 m2
# Every second of the model has traffic, so no tick is lost: seconds 0..298 close, chunks at
# 10..290, moving-average ticks at 50..290.
check "generated file: 299 seconds, 29 chunks, 25 reports" eval \
    'line_count m1/alltrafic.txt 299 && line_count m1/zintr.txt 29 &&
     line_count m1/data.txt 25 && line_count m1/estim.txt 25 &&
     fields_per_line m1/data.txt 15 && fields_per_line m1/estim.txt 19'
check "generated file: the final download estimate changes over time" \
    eval '[ "$(awk "{ print \$17 }" m1/estim.txt | sort -u | wc -l)" -gt 5 ]'
"$GENCAP" --seed 8 --seconds 300 --rate 40 model8.pcap
check "another seed gives another file" eval '! cmp -s model.pcap model8.pcap'

echo "--mac"
X=0a:bb:cc:dd:ee:ff
cat >mac.txt <<EOF
$T 0 $X $S 86
$T 1 $S $X 186
$((T + 1)) 0 $O1 $X 286
$((T + 2)) 0 $X $S 36
$((T + 3)) 0 $X $S 36
EOF
"$GENCAP" --script mac.pcap <mac.txt
# For X: second 0 up 100, down 200; second 1 down 300 (closes 0); second 2 up 50 (closes 1);
# second 3 up 50 (closes 2, and stays open).
replay mx ../mac.pcap --mac 0A:BB:CC:DD:EE:FF 2 2 1 1 1
replay mx2 --mac 0A:BB:CC:DD:EE:FF ../mac.pcap 2 2 1 1 1
replay ms ../mac.pcap 2 2 1 1 1
check "--mac before FILE, upper case accepted" rc_is mx2 0
same_text "--mac counts the other station's traffic" "0 200 100
1 300 0
2 0 50" mx2/alltrafic.txt
check "--mac after FILE is not an option (wrong arguments)" rc_is mx 1
# For the built-in station: down 100 and up 200 in second 0, nothing in 1, down 50 in 2 and 3.
same_text "without --mac the built-in station is counted" "0 100 200
2 50 0" ms/alltrafic.txt
replay mxl --mac=$X ../mac.pcap 2 2 1 1 1
check "--mac=MAC, lower case, same result" eval 'rc_is mxl 0 && same_dirs mx2 mxl'

echo "a file damaged in the middle"
size=$(stat -c %s fixture.pcap)
head -c $((size - 20)) fixture.pcap >cut.pcap
grep -v "^$((T + 9)) " fixture.txt | "$GENCAP" --script upto8.pcap
replay cut ../cut.pcap $SET
replay upto8 ../upto8.pcap $SET
check "damaged file: exit status 1" rc_is cut 1
check "damaged file: one line naming the file on standard error" \
    eval 'one_line cut/err && grep -q "^trafcast-replay: ../cut.pcap: " cut/err'
check "damaged file: the frames before the damage are analysed" same_dirs cut upto8

echo "errors"
printf 'this is not a capture file, just some text\n' >garbage.pcap
"$GENCAP" --script --linktype 101 raw.pcap <fixture.txt
: >empty.pcap
# name | expected stderr pattern | arguments
while IFS='|' read -r name pattern args; do
    eval "replay err_$name $args"
    check "$name: exit 1, one line on standard error and a usage line when asked" eval \
        "rc_is err_$name 1 && grep -q -- \"$pattern\" err_$name/err &&
         [ \$(wc -l <err_$name/err) -le 2 ] && no_files err_$name && test ! -s err_$name/out"
done <<'EOF'
missing|^trafcast-replay: ../nosuch.pcap: |../nosuch.pcap 2 2 1 1 1
garbage|^trafcast-replay: ../garbage.pcap: |../garbage.pcap 2 2 1 1 1
empty|^trafcast-replay: ../empty.pcap: |../empty.pcap 2 2 1 1 1
linktype|^trafcast-replay: ../raw.pcap: link type RAW (Raw IP) is not Ethernet$|../raw.pcap 2 2 1 1 1
badmac|^trafcast-replay: malformed MAC address|--mac d8:5d:4c:f7:02 ../fixture.pcap 2 2 1 1 1
badmac2|^trafcast-replay: malformed MAC address|--mac d8-5d-4c-f7-02-fe ../fixture.pcap 2 2 1 1 1
badmac3|^trafcast-replay: malformed MAC address|--mac d8:5d:4c:f7:02:fg ../fixture.pcap 2 2 1 1 1
nomac|^usage: trafcast-replay|--mac
fewer|^usage: trafcast-replay|../fixture.pcap 2 2 1 1
more|^usage: trafcast-replay|../fixture.pcap 2 2 1 1 1 1
none|^usage: trafcast-replay|
option|^trafcast-replay: unknown option '-x'|-x ../fixture.pcap 2 2 1 1 1
macs|^trafcast-replay: unknown option '--macs'$|--macs 0a:bb:cc:dd:ee:ff ../fixture.pcap 2 2 1 1 1
macsv|^trafcast-replay: unknown option '--macs=0a:bb:cc:dd:ee:ff'$|--macs=0a:bb:cc:dd:ee:ff ../fixture.pcap 2 2 1 1 1
stnofile|^trafcast-replay: ../nosuch.pcap: |--stations ../nosuch.pcap
stnone|^trafcast-replay: missing value after '--stations'$|--stations
stmore|^trafcast-replay: --stations takes no other arguments$|--stations ../fixture.pcap 2 2 1 1 1
sthist|^trafcast-replay: --stations takes no other arguments$|--history h.txt --stations ../fixture.pcap
nohist|^trafcast-replay: --history is missing for '--quota'$|--quota 5G ../fixture.pcap 2 2 1 1 1
badquota|^trafcast-replay: malformed quota|--history h.txt --quota 5X ../fixture.pcap 2 2 1 1 1
baddays|^trafcast-replay: the days of history are a whole number from 35|--history h.txt --history-days 34 ../fixture.pcap 2 2 1 1 1
notahist|^trafcast-replay: history ../garbage.pcap: not a history file|--history ../garbage.pcap ../fixture.pcap 2 2 1 1 1
EOF
check "a malformed address is one line, without the usage line" one_line err_badmac/err
check "an unknown option is followed by the usage line" \
    eval 'sed -n 2p err_macs/err | grep -q "^usage: trafcast-replay"' 
check "wrong arguments: the usage line follows the error" \
    eval 'sed -n 2p err_fewer/err | grep -q "^usage: trafcast-replay"'

replay help --help
check "--help: usage on standard output, exit 0, nothing on standard error" \
    eval 'rc_is help 0 && grep -q "^usage: trafcast-replay" help/out && test ! -s help/err'
check "--help names every option and the --stations format" \
    eval 'for w in --mac --stations --history --save-interval --history-days --period-start --quota --version "# address frames ipv4 ipv6 other bytes_to bytes_from" "Exit status"; do
              grep -q -- "$w" help/out || exit 1; done'
replay h -h
check "-h is --help" eval 'rc_is h 0 && cmp -s h/out help/out && test ! -s h/err'
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
replay version --version
same_text "--version: the program and the project's version" "trafcast-replay $VERSION" version/out
check "--version: exit 0, nothing on standard error" eval 'rc_is version 0 && test ! -s version/err'

echo "--stations"
# Every frame counts for its destination and its source, by its family (EtherType: IPv4, IPv6,
# other); the bytes are the sizes the classifier counts (total length + 14), for the
# destination (to) and the source (from):
#   X: 9 frames (8 IPv4, 1 IPv6); to 100, 50, 50 and 114 from itself to itself (once) = 314;
#      from 200, 300 = 500
#   S: 6 frames (IPv4); from 100, 50, 50; to 200         O2: 1 frame; from 500 (to broadcast)
#   O1: 2 frames (1 IPv4, 1 IPv6); to 300
# Counting no bytes: the IPv6 frame (without --ipv6), a header length of 4 words, a 17-byte
# capture. Busiest first by frames: X 9, S 6, O1 2, O2 1.
cat >stations.txt <<EOF
$T 0 $X $S 86
$T 1 $S $X 186
$((T + 1)) 0 $O1 $X 286
$((T + 1)) 5 $O1 $X 286 type=86dd
$((T + 2)) 0 $X $S 36
$((T + 2)) 1 ff:ff:ff:ff:ff:ff $O2 486
$((T + 2)) 2 $X $S 200 ihl=4
$((T + 2)) 3 $X $S 200 caplen=17
$((T + 3)) 0 $X $S 36
$((T + 3)) 1 $X $X 100
EOF
"$GENCAP" --script stations.pcap <stations.txt
replay st --stations ../stations.pcap
check "--stations: exit 0, nothing on standard error" eval 'rc_is st 0 && test ! -s st/err'
same_text "--stations: header, busiest first, count of addresses" \
"# address frames ipv4 ipv6 other bytes_to bytes_from
0a:bb:cc:dd:ee:ff 9 8 1 0 314 500
$S 6 6 0 0 200 200
02:00:00:00:00:01 2 1 1 0 300 0
02:00:00:00:00:02 1 1 0 0 0 500
# 4 addresses" st/out
check "--stations writes no analysis files" no_files st
replay stx --stations=../stations.pcap
check "--stations=FILE is the same" eval 'rc_is stx 0 && cmp -s st/out stx/out'
mkdir -p stin
(cd stin && "$REPLAY" --stations - <../stations.pcap >out 2>err; echo $? >rc)
check "--stations - reads standard input" eval 'rc_is stin 0 && cmp -s st/out stin/out'
replay stcut --stations ../cut.pcap
check "--stations of a damaged file: the list of what was read, then the error, status 1" \
    eval 'rc_is stcut 1 && one_line stcut/err && grep -q "^trafcast-replay: ../cut.pcap: " stcut/err &&
          head -n 1 stcut/out | grep -q "^# address" && tail -n 1 stcut/out | grep -q "^# [0-9]* addresses$"'
# A list that cannot be written, on /dev/full, under a file size limit of 0 blocks (standard
# error is a pipe, which the limit does not reach) or on a terminal that has gone away (every
# line fails as it is written, and the last flush finds nothing left): status 1 and the reason.
# A closed standard output is not written at all: status 0 and nothing said.
mkdir -p stfull stlimit sttty stclosed
(cd stfull && "$REPLAY" --stations ../stations.pcap >/dev/full 2>err; echo $? >rc)
(cd sttty && "${GONE_TTY[@]}" "$REPLAY" --stations ../stations.pcap 2>err; echo $? >rc)
(cd stlimit && bash -c 'ulimit -f 0 && exec "$@"' - "$REPLAY" --stations ../stations.pcap \
    2>&1 >out | cat >err; echo "${PIPESTATUS[0]}" >rc)
(cd stclosed && "$REPLAY" --stations ../stations.pcap >&- 2>err; echo $? >rc)
for run in stfull stlimit sttty; do
    check "--stations to ${run#st}: status 1 and one line on standard error" \
        eval 'rc_is $run 1 && is "$(cat $run/err)" "trafcast-replay: cannot write the list of stations"'
done
check "--stations with standard output closed: status 0, nothing on standard error" \
    eval 'rc_is stclosed 0 && test ! -s stclosed/err'

echo "console and standard error"
# With both on one file the damage must be the last line: the console is flushed before it.
# The console text before this damage is no report line (those are flushed as they come): the
# start line and a bad-header line, which would still sit in the buffer.
cat >tail.txt <<EOF
$T 0 $S $O1 100
$T 1 $O1 $S 200 ihl=4
$((T + 1)) 0 $S $O1 100
EOF
"$GENCAP" --script tail.pcap <tail.txt
size=$(stat -c %s tail.pcap)
head -c $((size - 20)) tail.pcap >tailcut.pcap
mkdir -p both
(cd both && "$REPLAY" ../tailcut.pcap $SET >all 2>&1 </dev/null; echo $? >rc)
same_text "damaged file, 2>&1: the console lines come first, the error is the last line" \
"starttime $T 
 Spatne zadana adresa: 16 bytes
trafcast-replay: ../tailcut.pcap: $(sed -n 's/^trafcast-replay: ..\/tailcut.pcap: //p' both/all)" both/all
check "damaged file, 2>&1: status 1" rc_is both 1
# Descriptor 2 closed at start: /dev/null is put there, so no file the program opens later
# takes number 2 and receives its error lines. The replay waits on a fifo meanwhile.
mkdir -p fd2
mkfifo fd2/feed
(cd fd2 && exec "$REPLAY" - $SET <feed >/dev/null 2>&-) &
rpid=$!
exec 5>fd2/feed
fd2=""
for _ in $(seq 100); do
    # Until the subshell has become the replay, its descriptor 2 is still this test's own. In a
    # cross build the replay runs under qemu-user, with its own path second on the command line.
    if [ "$(readlink "/proc/$rpid/exe" 2>/dev/null)" = "$(readlink -f "$REPLAY")" ] ||
        [ "$(tr '\0' '\n' <"/proc/$rpid/cmdline" 2>/dev/null | sed -n 2p)" = \
            "$BUILD/trafcast-replay" ]; then
        fd2=$(readlink "/proc/$rpid/fd/2" 2>/dev/null)
        # qemu-user itself holds the program file open while it loads it, on the lowest free
        # descriptor: 2 here. The program's own choice shows once that is closed.
        case $fd2 in "" | "$BUILD/trafcast-replay" | "$(readlink -f "$BUILD/trafcast-replay")") ;;
        *) break ;;
        esac
    fi
    sleep 0.05
done
check "descriptor 2 closed at start is /dev/null while it runs (got ${fd2:-closed})" \
    test "$fd2" = /dev/null
cat fixture.pcap >&5
exec 5>&-
wait "$rpid"

echo "settings refused as the live program refuses them"
# The live program checks the settings before it opens any capture, so it needs no privilege
# here; both must write the same bytes and exit 1. Text beyond the 32-bit range reads as atoi
# reads it on the target: where long has 64 bits the low 32 bits stay, so 4294967296 and
# -4294967296 both read as 0; where long has 32 bits (ARM, MIPS routers) strtol saturates them
# to 2147483647 and -2147483648, which are accepted.
# The ELF class of the binary (byte 4 of its header: 1 for 32-bit, 2 for 64-bit) tells which.
long_bits=$(($(od -An -tu1 -j4 -N1 "$BUILD/trafcast-replay") * 32))
while read -r settings; do
    if [ "$long_bits" -eq 32 ] && [[ $settings == *4294967296* ]]; then
        replay "sat_$CHECKS" ../fixture.pcap $settings
        check "settings '$settings' with a 32-bit long: saturated, accepted" rc_is "sat_$CHECKS" 0
        continue
    fi
    mkdir -p "live_$CHECKS"
    (cd "live_$CHECKS" && timeout 10 "$LIVE" lo $settings >out 2>err </dev/null; echo $? >rc)
    replay "rep_$CHECKS" ../fixture.pcap $settings
    check "settings '$settings': same message and exit status 1" eval \
        "rc_is live_$CHECKS 1 && rc_is rep_$CHECKS 1 && cmp -s live_$CHECKS/err rep_$CHECKS/err &&
         one_line rep_$CHECKS/err && grep -q '^Nelze nastavit zadaný interval' rep_$CHECKS/err &&
         no_files rep_$CHECKS"
done <<'EOF'
0 2 1 1 1
x2 2 1 1 1
2 2 0 1 1
2 2 1 0 1
0 2 0 0 1
4294967296 2 1 1 1
2 2 1 -4294967296 1
EOF
replay neg ../fixture.pcap 2 -1 1 1 -3
check "negative mavgint and bollint are accepted" rc_is neg 0
replay sp ../fixture.pcap " +2abc" 2 1 1 1
check "settings are read like atoi (' +2abc' is 2)" eval 'rc_is sp 0 && same_dirs a sp'

finish
