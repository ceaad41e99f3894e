#!/usr/bin/env bash
# Captures no one on this project wrote (tcpdump's test corpus, kept beside the project):
# IPv6, dual-stack, a jumbogram and VLAN-tagged frames. For each file's busiest station, with
# and without --ipv6, the replay's station list and its metrics totals must equal a count of
# the file's records made here by a few lines of Python that read the pcap format themselves,
# and that count must equal a second one taken from tcpdump's own reading of the file (when
# tcpdump is installed).
# Usage: real_captures_test.sh BUILD_DIR
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
replay=$(program trafcast-replay) || exit 1
root=$(cd "$(dirname "$0")/../.." && pwd)
captures=$root/../shared/data/captures
# A worktree of its own: beside the main checkout, whose .git it shares.
if [[ ! -d $captures ]] && common=$(git -C "$root" rev-parse --git-common-dir 2>/dev/null); then
    captures=$(cd "$root" && cd "$common/.." && pwd)/../shared/data/captures
fi
[[ -d $captures ]] || skip "no real captures in $captures"
command -v python3 >/dev/null || skip "no python3 for the independent count"
make_tmpdir real_captures
cd "$TMP" || exit 1

# count.py FILE IPV6 [MAC]: without MAC the busiest station (every frame to or from it, then
# bytes to and from it together, then address) as "MAC"; with it "frames_to frames_from
# bytes_to bytes_from" of its counted frames; with "line MAC" its line of --stations: "frames
# ipv4 ipv6 other bytes_to bytes_from". Every frame of 12 bytes or more counts for its two
# addresses, by its EtherType behind up to two 0x8100/0x88a8 tags (IPv4, IPv6, other).
# Counted: EtherType 0x0800 with a header length of 20 or more, total length + 14; with IPV6 1
# also 0x86dd of version 6, payload length + 54, or the record's wire length less its tags for
# payload length 0 with a hop-by-hop header. Group addresses are no station; a frame from a
# station to itself counts once, to it.
cat >count.py <<'PY'
import struct, sys
path, ipv6 = sys.argv[1], sys.argv[2] == "1"
data = open(path, "rb").read()
magic = struct.unpack("<I", data[:4])[0]
end = "<" if magic in (0xa1b2c3d4, 0xa1b23c4d) else ">"
at, tally = 24, {}
def add(mac, size, to, family):
    if mac[0] & 1: return
    t = tally.setdefault(mac, [0, 0, 0, 0, 0, 0, 0, 0])
    t[4] += 1
    t[5 + family] += 1
    if size is None: return
    t[0 if to else 1] += 1
    t[2 if to else 3] += size
while at + 16 <= len(data):
    _, _, caplen, wirelen = struct.unpack(end + "IIII", data[at:at + 16])
    f = data[at + 16:at + 16 + caplen]
    at += 16 + caplen
    if len(f) < 12: continue
    p, kind = 12, None
    if len(f) >= 14:
        kind = struct.unpack(">H", f[p:p + 2])[0]
        for _ in range(2):
            if kind not in (0x8100, 0x88a8): break
            if len(f) < p + 6:
                kind = None
                break
            p += 4
            kind = struct.unpack(">H", f[p:p + 2])[0]
    family = 0 if kind == 0x0800 else 1 if kind == 0x86dd else 2
    ip = f[p + 2:]
    size = None
    if kind == 0x0800 and len(ip) >= 4 and (ip[0] & 15) * 4 >= 20:
        size = struct.unpack(">H", ip[2:4])[0] + 14
    elif kind == 0x86dd and ipv6 and len(ip) >= 7 and ip[0] >> 4 == 6:
        payload = struct.unpack(">H", ip[4:6])[0]
        size = wirelen - (p - 12) if payload == 0 and ip[6] == 0 else payload + 54
    add(f[0:6], size, True, family)
    if f[0:6] != f[6:12]: add(f[6:12], size, False, family)
text = lambda m: ":".join("%02x" % b for b in m)
if len(sys.argv) > 4:
    t = tally.get(bytes.fromhex(sys.argv[4].replace(":", "")), [0] * 8)
    print(t[4], t[5], t[6], t[7], t[2], t[3])
elif len(sys.argv) > 3:
    t = tally.get(bytes.fromhex(sys.argv[3].replace(":", "")), [0] * 8)
    print(*t[:4])
else:
    best = sorted(tally.items(), key=lambda kv: (-kv[1][4], -(kv[1][2] + kv[1][3]), kv[0]))
    print(text(best[0][0]) if best else "none")
PY

# tcpdump.py IPV6 MAC < tcpdump -nn -e -v output: "frames_to frames_from bytes_to bytes_from"
# of MAC by the same rules, from what tcpdump decoded: the addresses and the wire length of its
# link-layer part, the EtherType behind at most two tags, IPv4's total length ("length N)"),
# IPv6's payload length, a payload length 0 with a Hop-by-Hop header ("next-header Options")
# the wire length. An IPv4 header tcpdump finds too short has no total length printed.
cat >tcpdump.py <<'PY'
import re, sys
ipv6, mac = sys.argv[1] == "1", sys.argv[2]
first = re.compile(r"^\S+ (\S+) > (\S+), (.*?)length (\d+): (.*)$")
ethertype = re.compile(r"ethertype ([^,(]+?)(?: \(0x[0-9a-f]+\))?,")
t = [0, 0, 0, 0]
for line in sys.stdin:
    m = first.match(line.rstrip("\n"))
    if not m: continue  # a continuation line
    src, dst, link, wire, rest = m.group(1), m.group(2), m.group(3), int(m.group(4)), m.group(5)
    text, tags, kind, at = link + " " + rest + ",", 0, None, 0
    for e in ethertype.finditer(text):
        name = e.group(1)
        if name.startswith("802.1Q") or name == "802.1ad":
            tags += 1
            continue
        kind, at = name, e.end()
        break
    if kind is None or tags > 2: continue
    size = None
    if kind == "IPv4":
        n = re.match(r"\s*\(tos [^\n]*?length (\d+)\)", text[at:])
        if n: size = int(n.group(1)) + 14
    elif kind == "IPv6" and ipv6:
        n = re.match(r"\s*\([^\n]*?next-header (\S+) \(\d+\) payload length: (\d+)\)", text[at:])
        if n:
            payload = int(n.group(2))
            size = wire if payload == 0 and n.group(1) == "Options" else payload + 54
    if size is None: continue
    to = dst == mac
    t[0 if to else 1] += 1
    t[2 if to else 3] += size
print(*t)
PY
have_tcpdump=0
command -v tcpdump >/dev/null && have_tcpdump=1
[[ $have_tcpdump == 1 ]] || echo "no tcpdump: the second count is left out"

# metric NAME DIRECTION FILE: the sample's value.
metric() {
    sed -n "s/^$1{.*direction=\"$2\"} //p" "$3"
}

found=0
for file in "$captures"/*.pcap; do
    name=$(basename "$file" .pcap)
    found=$((found + 1))
    for v6 in 0 1; do
        opt=()
        [[ $v6 == 1 ]] && opt=(--ipv6)
        case_dir="$name${opt[*]:+ --ipv6}"
        top=$(python3 count.py "$file" $v6)
        if [[ $top == none ]]; then
            check "$case_dir: nothing counted, the list is empty" \
                eval '"$replay" "${opt[@]}" --stations "$file" | sed -n 2p | grep -q "^# 0 addresses$"'
            continue
        fi
        read -r up_frames down_frames up_bytes down_bytes < <(python3 count.py "$file" $v6 "$top")
        if [[ $have_tcpdump == 1 ]]; then
            by_tcpdump=$(tcpdump -r "$file" -nn -e -v "ether host $top" 2>/dev/null | python3 tcpdump.py $v6 "$top")
            check "$case_dir: tcpdump's reading gives the same counts for $top" \
                is "$by_tcpdump" "$up_frames $down_frames $up_bytes $down_bytes"
        fi
        mkdir -p "$case_dir"
        (cd "$case_dir" && "$replay" "${opt[@]}" --stations "$file" >stations.txt 2>err.txt)
        line=$(python3 count.py "$file" $v6 line "$top")
        check "$case_dir: the busiest station is $top, with its counts" \
            eval 'sed -n 2p "$case_dir/stations.txt" | grep -qx "$top $line"'
        (cd "$case_dir" && "$replay" "${opt[@]}" --mac "$top" --metrics m.prom "$file" 10 5 3 2 4 \
            >console.txt 2>err.txt)
        check "$case_dir: the replay for $top counts every frame once, by direction" \
            eval '[[ $(metric trafcast_frames_total upload "$case_dir/m.prom") == "$up_frames" &&
                     $(metric trafcast_frames_total download "$case_dir/m.prom") == "$down_frames" &&
                     $(metric trafcast_bytes_total upload "$case_dir/m.prom") == "$up_bytes" &&
                     $(metric trafcast_bytes_total download "$case_dir/m.prom") == "$down_bytes" ]]'
        check "$case_dir: nothing on standard error" test ! -s "$case_dir/err.txt"
    done
done
[[ $found -gt 0 ]] || skip "no capture files in $captures"

# What these files are for: --ipv6 adds IPv6 bytes where there are any (the dual-stack and
# IPv6-only files), the jumbogram counts its wire length, and the tagged file counts tagged
# IPv4 frames that the filter "ip" alone would not let through.
total_of() {
    local file=$captures/$1.pcap
    python3 count.py "$file" "$2" "$(python3 count.py "$file" "$2")" | awk '{print $3 + $4}'
}
if [[ -f $captures/pim-packet-assortment.pcap ]]; then
    v4=$(total_of pim-packet-assortment 0) dual=$(total_of pim-packet-assortment 1)
    check "dual stack: --ipv6 counts more than IPv4 alone ($dual > $v4)" test "$dual" -gt "$v4"
fi
if [[ -f $captures/various_gre.pcap ]]; then
    check "tagged IPv4 frames of the station are counted" \
        eval '"$replay" --stations "$captures/various_gre.pcap" | grep -qE "^aa:bb:cc:00:01:00 [0-9]+ [1-9][0-9]* [0-9]+ [0-9]+ [1-9]"'
fi
finish
