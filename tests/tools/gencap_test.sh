#!/usr/bin/env bash
# gencap_test.sh: the capture-file generator. Checks the bytes it writes against the file
# format (global header, record headers, frame fields, padding, pcapng blocks), the traffic
# model's average rate and determinism, and its refusals of bad input.
# Usage: bash tests/tools/gencap_test.sh BUILD_DIR

# shellcheck source=../script_lib.sh disable=SC2317 # the helpers below run through check
. "$(dirname "$0")/../script_lib.sh"
GENCAP=$(program gencap) || exit 1
make_tmpdir gencap

# hexat FILE OFFSET COUNT: COUNT bytes from OFFSET as one run of lower-case hex digits.
hexat() { od -An -v -tx1 -j "$2" -N "$3" "$1" | tr -d ' \n'; }

S=d8:5d:4c:f7:02:fe
O=02:00:00:00:00:01

echo "classic pcap bytes"
printf '1700000001 250000 %s %s 100\n1700000002 7 %s %s 30 ihl=4 caplen=17\n' \
    "$O" "$S" "$S" "$O" | "$GENCAP" --script one.pcap
# Magic a1b2c3d4, version 2.4, zone 0, accuracy 0, snaplen 65535, link type 1, little-endian.
check "global header" is "$(hexat one.pcap 0 24)" d4c3b2a1020004000000000000000000ffff000001000000
# 1700000001 = 0x6553f101, 250000 = 0x3d090; 14 + 100 = 114 = 0x72 bytes captured and on the wire.
check "first record header: time, captured and wire length" \
    is "$(hexat one.pcap 24 16)" 01f1536590d003007200000072000000
check "first frame: addresses, EtherType 0800, version 4 / 5 words, total length 100" \
    is "$(hexat one.pcap 40 18)" "020000000001d85d4cf702fe080045000064"
check "file size: headers and 114 + 17 frame bytes" is "$(stat -c %s one.pcap)" $((24 + 16 + 114 + 16 + 17))
# Second record: 30 + 14 = 44 bytes is padded to the 60-byte minimum on the wire; 17 captured.
check "short frame: 17 captured of 60 on the wire" \
    is "$(hexat one.pcap $((24 + 16 + 114)) 16)" 02f1536507000000110000003c000000
check "short frame: header length nibble 4" is "$(hexat one.pcap $((24 + 16 + 114 + 16 + 14)) 1)" 44

"$GENCAP" --script --snaplen 96 --linktype 101 hdr.pcap </dev/null
check "--snaplen and --linktype go into the global header" \
    is "$(hexat hdr.pcap 16 8)" 6000000065000000
check "no frames: just the 24-byte header" is "$(stat -c %s hdr.pcap)" 24

echo "pcapng bytes"
printf '1700000001 250000 %s %s 101\n' "$O" "$S" | "$GENCAP" --script --pcapng one.pcapng
# Section header (28 bytes), interface description (20: link type 1, snaplen 65535), then an
# enhanced packet block of 32 + 116 bytes (115 frame bytes padded to 116).
check "section header block" is "$(hexat one.pcapng 0 28)" \
    0a0d0d0a1c0000004d3c2b1a01000000ffffffffffffffff1c000000
check "interface description block" is "$(hexat one.pcapng 28 20)" \
    010000001400000001000000ffff000014000000
ts=$(printf '%016x' $((1700000001 * 1000000 + 250000)))
le32() { printf '%s' "${1:6:2}${1:4:2}${1:2:2}${1:0:2}"; }
check "enhanced packet block: length, interface, microsecond time, lengths" \
    is "$(hexat one.pcapng 48 28)" \
    "0600000094000000""00000000$(le32 "${ts:0:8}")$(le32 "${ts:8:8}")7300000073000000"
check "block length repeated at the end, file size a multiple of 4" eval \
    '[ "$(hexat one.pcapng $((48 + 148 - 4)) 4)" = 94000000 ] && [ "$(stat -c %s one.pcapng)" -eq $((48 + 148)) ]'

echo "traffic model"
# With --snaplen 60 every record is 16 + 60 bytes, so the size gives the frame count.
# 2400 s hold ten periods of the slow wave, so its mean is 0 and the level averages 1.
"$GENCAP" --seed 11 --seconds 2400 --rate 50 --snaplen 60 m1.pcap
"$GENCAP" --seed 11 --seconds 2400 --rate 50 --snaplen 60 m2.pcap
"$GENCAP" --seed 12 --seconds 2400 --rate 50 --snaplen 60 m3.pcap
frames=$(( ($(stat -c %s m1.pcap) - 24) / 76 ))
check "records are whole: size is 24 + 76 per frame" eval '[ $(( ($(stat -c %s m1.pcap) - 24) % 76 )) -eq 0 ]'
check "average rate within 10% of --rate ($frames frames in 2400 s)" \
    eval '[ "$frames" -ge 108000 ] && [ "$frames" -le 132000 ]'
check "same seed, same bytes" cmp -s m1.pcap m2.pcap
check "another seed, other bytes" eval '! cmp -s m1.pcap m3.pcap'
"$GENCAP" --seconds 50 --rate 0.1 --snaplen 60 sparse.pcap
check "every second has a frame, even at 0.1 frames per second" \
    eval '[ $(( ($(stat -c %s sparse.pcap) - 24) / 76 )) -eq 50 ]'
"$GENCAP" --seconds 3 --rate 5 - >stdout.pcap
check "OUT - writes standard output" eval '[ "$(hexat stdout.pcap 0 4)" = d4c3b2a1 ]'

echo "refusals"
# name | standard input | arguments | expected pattern on standard error
while IFS='|' read -r name input args pattern; do
    printf '%b' "$input" >in.txt
    eval "\"$GENCAP\" $args <in.txt >out.bin 2>err.txt"
    rc=$?
    check "$name: exit 1 with '$pattern'" eval \
        '[ $rc -eq 1 ] && grep -q -- "$pattern" err.txt && [ "$(head -n 1 err.txt | cut -c1-8)" = "gencap: " ]'
done <<EOF
few fields|1 0 $S $O\n|--script x.pcap|line 1: expected SEC USEC
bad mac|1 0 $S 02:00:00:00:00 60\n|--script x.pcap|line 1: bad source address
usec|\n# comment\n1 1000000 $S $O 60\n|--script x.pcap|line 3: bad microseconds
totlen|1 0 $S $O 65536\n|--script x.pcap|line 1: bad total length
negative|-1 0 $S $O 60\n|--script x.pcap|line 1: bad seconds
option|1 0 $S $O 60 ttl=3\n|--script x.pcap|line 1: bad option 'ttl=3'
ihl|1 0 $S $O 60 ihl=16\n|--script x.pcap|bad option 'ihl=16'
no output||--script|no output file
no rate||--seconds 5 x.pcap|--seconds and --rate are needed
zero rate||--seconds 5 --rate 0 x.pcap|bad --rate
script and model||--script --seconds 5 --rate 1 x.pcap|--script takes its frames
station||--station nope --seconds 1 --rate 1 x.pcap|bad --station
unknown||--frobnicate x.pcap|unknown option
two outputs||--seconds 1 --rate 1 a.pcap b.pcap|more than one output file
unwritable||--seconds 1 --rate 1 /nonexistent-dir/x.pcap|/nonexistent-dir/x.pcap: 
EOF
"$GENCAP" --help >help.txt 2>&1
check "--help: usage on standard output, exit 0" eval '[ $? -eq 0 ] && grep -q "^usage: gencap" help.txt'

finish
