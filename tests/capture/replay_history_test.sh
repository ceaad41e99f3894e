#!/usr/bin/env bash
# trafcast-replay --history over generated days of station traffic: every closed hour holds the
# seconds of alltrafic.txt summed by hour, the hour in progress those seconds and the second still
# open at the end (which alltrafic.txt never gets), each hour the seconds the replay's clock ran;
# the same traffic replayed as two and three runs, split within a second, at an hour close and in
# the middle of an hour, leaves the history, the hour in progress and the forecasts of one run;
# each hour close adds its forecasts to forecast.txt and a console line, the last of them what
# trafcast-forecast makes of the history.
# The frames are read back from the stream by a small reader of its own, not by the program.
# Usage: replay_history_test.sh BUILD_DIR   (exits 77 without python3)
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
command -v python3 >/dev/null 2>&1 || skip "python3 is not installed"
replay=$(program trafcast-replay) || exit 1
gencap=$(program gencap) || exit 1
forecast=$(program trafcast-forecast) || exit 1
make_tmpdir replay-history
export LC_ALL=C

ST=02:00:00:00:00:01
DAYS=${TRAFCAST_HISTORY_DAYS:-8}
START=1767222600  # 2025-12-31T23:10:00Z: the first hour is covered for 50 minutes
traffic() { "$gencap" --seed 11 --station "$ST" --start "$START" --seconds $((DAYS * 86400)) --rate 1 -; }

# The capture stream's reader: `last ST` prints the last frame's second and the bytes to and from
# ST in it (IPv4 total length + 14, as counted); `points ST` the byte offsets of three frames to
# split at, each a counted frame right after another one (so that the runs' clocks together cover
# what one run's covers): in the same second, in the second half of the traffic ("within"); the
# first of an hour, the one before it in the hour's last second ("hour"); in the next second, in
# the middle of an hour, in the first half ("mid").
cat >pcap.py <<'EOF'
import struct, sys

def frames(inp):
    head = inp.read(24)
    yield head
    while True:
        rec = inp.read(16)
        if len(rec) < 16:
            return
        sec, usec, incl, orig = struct.unpack('<IIII', rec)
        yield rec, sec, inp.read(incl)

def counted(data, st):
    if len(data) < 18 or data[12:14] != b'\x08\x00':
        return None
    if data[0:6] == st:
        return 'up', struct.unpack('>H', data[16:18])[0] + 14
    if data[6:12] == st:
        return 'down', struct.unpack('>H', data[16:18])[0] + 14
    return None

inp = sys.stdin.buffer
mode = sys.argv[1]
it = frames(inp)
head = next(it)
st = bytes(int(x, 16) for x in sys.argv[2].split(':'))
if mode == 'last':
    last_sec, sums = None, {'up': 0, 'down': 0}
    for rec, sec, data in it:
        if sec != last_sec:
            last_sec, sums = sec, {'up': 0, 'down': 0}
        c = counted(data, st)
        if c:
            sums[c[0]] += c[1]
    print(last_sec, sums['up'], sums['down'])
else:
    offset, prev, seen = 24, None, []
    for rec, sec, data in it:
        if counted(data, st):
            if prev is not None and sec - prev <= 1:
                seen.append((offset, prev, sec))
            prev = sec
        offset += len(rec) + len(data)
    n = len(seen)
    within = next(o for o, p, s in seen[n // 2:] if s == p)
    hour = next(o for o, p, s in seen if s % 3600 == 0 and p == s - 1)
    mid = next(o for o, p, s in seen[n // 4:] if s == p + 1 and 600 < s % 3600 < 3000)
    print(within, hour, mid)
EOF

# The expected history and side file, from alltrafic.txt, the start line and the last second.
cat >expect.py <<'EOF'
import sys, time
start = int(open('console.txt').read().split('starttime ', 1)[1].split()[0])
last_sec, last_up, last_down = (int(x) for x in open('last.txt').read().split())
up, down = {}, {}
for line in open('alltrafic.txt'):
    off, d, u = (int(x) for x in line.split())
    h = (start + off) // 3600 * 3600
    up[h] = up.get(h, 0) + u
    down[h] = down.get(h, 0) + d
lh = last_sec // 3600 * 3600
up[lh] = up.get(lh, 0) + last_up
down[lh] = down.get(lh, 0) + last_down
hours = sorted(up)
assert hours == list(range(hours[0], lh + 1, 3600)), 'a second of every hour'
def line(h):
    # The run's clock covered every second from the first frame's to the last frame's.
    covered = min(h + 3600, last_sec + 1) - max(h, start)
    return '%s %d %d %d\n' % (time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime(h)), up[h], down[h], covered)
with open('want-history.txt', 'w') as f:
    f.write('# trafcast hourly history: UTC hour, upload bytes, download bytes, seconds captured\n')
    f.write('# station %s, IPv4 only\n' % sys.argv[1])
    for h in hours[:-1]:
        f.write(line(h))
with open('want-side.txt', 'w') as f:
    f.write('# trafcast: hours not yet in the history, the last one the hour in progress\n')
    f.write("# the run's clock reached %s\n" % time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime(last_sec)))
    f.write(line(lh))
EOF

traffic | python3 pcap.py last "$ST" >last.txt || fail "reading the generated traffic"
read -r within hour mid < <(traffic | python3 pcap.py points "$ST") || fail "finding frames to split at"

mkdir one
(cd one && traffic | "$replay" --mac "$ST" --history h.txt --quota 20G - 10 2 2 1 2 >console.txt) ||
    fail "replay in one run"
(cd one && cp ../last.txt . && python3 ../expect.py "$ST") || fail "working out the expected history"
check "one line per closed hour, $DAYS days" is "$(grep -vc '^#' one/h.txt)" $((DAYS * 24))
check "closed hours: alltrafic.txt summed by hour" cmp one/want-history.txt one/h.txt
check "the hour in progress: its seconds and the one still open" \
    cmp one/want-side.txt one/h.txt.current

closed=$((DAYS * 24))
check "a console line per hour close" is "$(grep -c '^forecast at ' one/console.txt)" $closed
check "the header, then eleven forecast lines per hour close" is "$(wc -l <one/forecast.txt)" \
    $((2 + closed * 11))
check "the header names the columns" is "$(head -n 2 one/forecast.txt | cut -c1-30)" \
    "# made_at horizon direction po
# made_at quota_used direction"

# The last hour close's forecasts, as trafcast-forecast --json gives them for the history.
cat >last_forecasts.py <<'EOF'
import json, sys, time
d = json.load(open(sys.argv[1]))
when = time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime(d['made_at']))
for h in ('next_hour', 'next_24h', 'period'):
    for w in ('up', 'down', 'sum'):
        v = d[w][h]
        print(when, h, w, *('%.0f' % v[k] for k in ('point', 'lo80', 'hi80', 'lo95', 'hi95')),
              v['method'], v['state'])
q = d['quota']
print(when, 'quota', q['direction'], q['reached'])
print(when, 'quota_used', q['direction'], '%.0f %d %.1f %.0f %.1f' % (
    q['used'], q['bytes'], q['used_percent'], q['left'], q['days_left']))
EOF
"$forecast" --quota 20G --json one/h.txt >one/forecast.json || fail "trafcast-forecast"
python3 last_forecasts.py one/forecast.json >want-forecasts.txt || fail "reading its JSON"
tail -n 11 one/forecast.txt |
    awk '$2 == "quota" { print $1, $2, $3, ($4 == "not-before-period-end" ? "False" : "True"); next } 1' \
        >got-forecasts.txt
check "the last forecasts are trafcast-forecast's" cmp want-forecasts.txt got-forecasts.txt

# The frames from byte offset A to B (the end when B is empty) as a capture file of their own.
part() {
    traffic | head -c 24
    if [ -n "$2" ]; then
        traffic | tail -c +$(($1 + 1)) | head -c $(($2 - $1))
    else
        traffic | tail -c +$(($1 + 1))
    fi
}
# The traffic replayed as runs split at the offsets given, in order, in a directory of its own.
in_runs() {
    local name=$1 from=24 i=1 to
    shift
    mkdir "$name"
    for to in "$@" ""; do
        part "$from" "$to" | (cd "$name" &&
            "$replay" --mac "$ST" --history h.txt --quota 20G - 10 2 2 1 2 >"console$i.txt") ||
            fail "$name: run $i"
        from=$to i=$((i + 1))
    done
    check "$name: the history of one run" cmp one/h.txt "$name/h.txt"
    check "$name: the same hour in progress" cmp one/h.txt.current "$name/h.txt.current"
    check "$name: the same forecasts" cmp one/forecast.txt "$name/forecast.txt"
}
in_runs "split within a second" "$within"
in_runs "split at an hour close" "$hour"
in_runs "split in the middle of an hour" "$mid"
# All three, in the order of the traffic.
read -r first second third < <(printf '%s\n' "$within" "$hour" "$mid" | sort -n | tr '\n' ' ')
in_runs "three runs, split at the first two of them" "$first" "$second"
in_runs "four runs, split at all three" "$first" "$second" "$third"

finish
