#!/usr/bin/env bash
# trafcast-report as a program: the verdict and the table on standard output, the note about
# skipped lines on standard error, and the errors (missing file, run out of range, bad arguments,
# output that cannot be written, memory that runs out): one line on standard error, exit status
# 1, nothing on standard output. Also --help, --version, "--", CRLF line ends, a run with late
# ticks, and what it says before a run's first moving-average tick.
# Usage: report_test.sh BUILD_DIR
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
bin=$(program trafcast-report) || exit 1
make_tmpdir report

# Two runs: one of three ticks (one covered), then one of four (two covered). Upload errors of
# the third and fourth ticks of run 2: 10 and 30 (median 20, mean 20); the SMAs 1000 1000 800
# 1250 give the naive errors |1000-800|*100/800 = 25 and |1000-1250|*100/1250 = 20.
mkdir d
cat >d/estim.txt <<'EOF'
50 900 300 900 300 100 100 900 300 100 100 900 300 100 100 900 300 100 100
60 950 320 1000 340 100 100 990 330 100 100 980 330 100 100 990 335 100 100
70 960 330 970 330 5 3 960 330 6 2 960 330 7 1 965 330 8 0
this line is torn
50 1000 400 1000 400 100 100 1000 400 100 100 1000 400 100 100 1000 400 100 100
60 1000 410 1010 420 100 100 1000 410 100 100 1000 410 100 100 1005 415 100 100
70 800 0 790 0 10 inf 800 0 2 inf 800 0 3 nan 795 0 4 inf
80 1250 500 1260 510 30 nan 1250 500 4 nan 1250 500 5 20 1255 505 6 nan
EOF

# The report's header line, wherever the verdict above it ends.
header() { grep -m 1 '^run [0-9]' out.txt; }

"$bin" d >out.txt 2>err.txt || fail "report of the last run: exit $?"
[[ $(cat err.txt) == "trafcast-report: note: skipped 1 malformed line of estim.txt" ]] ||
    fail "note: $(cat err.txt)"
[[ $(header) == "run 2 of 2: 4 ticks, offsets 50 to 80" ]] ||
    fail "header: $(header)"
row() { awk -v d="$1" -v m="$2" '$1 == d && $2 == m { $1 = $2 = ""; print substr($0, 3) }' out.txt; }
check_row() {
    local got
    got=$(row "$1" "$2" | tr -s ' ')
    [[ $got == "$3" ]] || fail "$1 $2: '$got', want '$3'"
}
check_row upload extrapolation "2 20 20 0 0"
check_row upload naive "2 22.5 22.5 0 0"
check_row download extrapolation "0 - - 1 1"
check_row download volatility "1 20 20 0 1"
# download naive: 400 against 0 is inf, 410 against 500 is 18
check_row download naive "1 18 18 1 0"
# The verdict first, a line per direction, then a blank line. Upload: the final estimate's errors
# 4 and 6 (mean 5) against the naive 25 and 20 (22.5). Download: the final's are inf and nan,
# the naive one finite error of 18.
[[ $(sed -n 1p out.txt) == 'upload: the final estimate was off by 5.0 % on average, "no change" by 22.5 %: the final estimate was better' ]] ||
    fail "upload verdict: $(sed -n 1p out.txt)"
[[ $(sed -n 2p out.txt) == 'download: the final estimate has no error to average (1 inf, 1 nan), "no change" was off by 18.0 % on average' ]] ||
    fail "download verdict: $(sed -n 2p out.txt)"
[[ -z $(sed -n 3p out.txt) ]] || fail "no blank line after the verdict: $(sed -n 3p out.txt)"
(($(wc -l <out.txt) == 16)) || fail "want 16 lines, got $(wc -l <out.txt)"

# The last run named by its number is the default one.
"$bin" --run 2 d >out.txt 2>/dev/null || fail "report of run 2: exit $?"
[[ $(header) == "run 2 of 2: 4 ticks, offsets 50 to 80" ]] ||
    fail "run 2 header: $(header)"

"$bin" --run 1 d >out.txt 2>/dev/null || fail "report of run 1"
[[ $(header) == "run 1 of 2: 3 ticks, offsets 50 to 70" ]] ||
    fail "run 1 header: $(header)"
check_row upload final "1 8 8 0 0"

# The current directory by default.
(cd d && "$bin" >../out.txt 2>/dev/null) || fail "report in the current directory"
[[ $(header) == "run 2 of 2: 4 ticks, offsets 50 to 80" ]] ||
    fail "default directory: $(header)"

expect_one_line_error "run out of range" "no run 3" "$bin" d --run 3
expect_one_line_error "run 0" "bad run number" "$bin" d --run 0
expect_one_line_error "run not a number" "bad run number" "$bin" d --run 2x
expect_one_line_error "run without a number" "--run" "$bin" d --run
expect_one_line_error "unknown option" "--verbose" "$bin" d --verbose
expect_one_line_error "two directories" "more than one" "$bin" d d
mkdir nofile
expect_one_line_error "estim.txt missing" "nofile/estim.txt" "$bin" nofile
mkdir empty
: >empty/estim.txt
expect_one_line_error "no run" "no run" "$bin" empty

# "run" or "runs" as the count says.
mkdir one
sed -n 5,8p d/estim.txt >one/estim.txt
expect_one_line_error "one run" "estim.txt holds 1 run$" "$bin" one --run 2
expect_one_line_error "two runs" "estim.txt holds 2 runs$" "$bin" d --run 3

# Output that cannot be written is an error, not a report that silently went nowhere: the
# report, the help text and the version alike.
expect_unwritable "report" "trafcast-report: cannot write the report" "$bin" one
expect_unwritable "--help" "trafcast-report: cannot write the help text" "$bin" --help
expect_unwritable "--version" "trafcast-report: cannot write the version" "$bin" --version

# --help and --version: standard output, status 0, nothing on standard error.
"$bin" --help >out.txt 2>err.txt || fail "--help: exit $?"
[[ -s err.txt ]] && fail "--help wrote on standard error: $(cat err.txt)"
for word in "usage: trafcast-report" --run estim.txt "exit status" median naive; do
    grep -q -- "$word" out.txt || fail "--help lacks '$word'"
done
"$bin" d -h >out2.txt 2>/dev/null || fail "-h: exit $?"
cmp -s out.txt out2.txt || fail "-h and --help differ"
"$bin" --version >out.txt 2>err.txt || fail "--version: exit $?"
[[ -s err.txt ]] && fail "--version wrote on standard error: $(cat err.txt)"
grep -E -q '^trafcast-report [0-9]+\.[0-9]+\.[0-9]+$' out.txt || fail "--version: $(cat out.txt)"

# "--" ends the options: a directory whose name starts with a dash.
mkdir -- -d
cp d/estim.txt -- -d/
"$bin" -- -d >out.txt 2>/dev/null || fail "-- -d: exit $?"
[[ $(header) == "run 2 of 2: 4 ticks, offsets 50 to 80" ]] ||
    fail "-- -d: $(header)"
"$bin" --run 1 -- -d >out.txt 2>/dev/null || fail "--run 1 -- -d: exit $?"
[[ $(header) == "run 1 of 2: 3 ticks, offsets 50 to 70" ]] ||
    fail "--run 1 -- -d: $(header)"
expect_one_line_error "an option after --" "more than one directory" "$bin" -- d --run
expect_one_line_error "a dash directory without --" "unknown option '-d'" "$bin" -d

# A clock set back before the first frame's second gives negative offsets, signed in the header.
mkdir negative
sed -n 5,7p d/estim.txt | awk '{ $1 = $1 - 90; print }' >negative/estim.txt
"$bin" negative >out.txt 2>err.txt || fail "negative offsets: exit $?: $(cat err.txt)"
[[ $(header) == "run 1 of 1: 3 ticks, offsets -40 to -20" ]] ||
    fail "negative offsets: $(header)"

# Carriage returns before the line ends (a file copied through another system) are read.
mkdir crlf
sed 's/$/\r/' d/estim.txt >crlf/estim.txt
"$bin" crlf >out.txt 2>/dev/null || fail "CRLF: exit $?"
"$bin" d >want.txt 2>/dev/null
cmp -s out.txt want.txt || fail "CRLF line ends give another report: $(diff want.txt out.txt)"

# An on/off run through the scheduler that fires late ticks: chunks 80 to 140 were quiet, and
# the tick at 150 predicts its own SMA as a first tick would. One run of five ticks; the naive
# forecast compares with the SMA two lines back, whatever the offsets.
mkdir onoff
cat >onoff/estim.txt <<'EOF'
50 1000 400 1000 400 100 100 1000 400 100 100 1000 400 100 100 1000 400 100 100
60 1000 410 1010 420 100 100 1000 410 100 100 1000 410 100 100 1005 415 100 100
70 800 300 790 300 10 5 800 300 2 2 800 300 3 3 795 300 4 4
150 1250 500 1250 500 100 100 1250 500 100 100 1250 500 100 100 1250 500 100 100
160 1000 500 1000 500 20 10 1000 500 6 5 1000 500 7 6 1000 500 8 7
EOF
"$bin" onoff >out.txt 2>err.txt || fail "on/off: exit $?"
[[ $(header) == "run 1 of 1: 5 ticks, offsets 50 to 160" ]] ||
    fail "on/off header: $(header)"
# upload naive: |1000-800|*100/800 = 25, |1000-1250|*100/1250 = 20, |800-1000|*100/1000 = 20
check_row upload naive "3 20 21.6667 0 0"
# upload extrapolation errors 10 100 20
check_row upload extrapolation "3 20 43.3333 0 0"

# The verdict of the on/off run: final upload errors 4, 100 and 8 (mean 37.33) against the
# naive 25, 20, 20 (21.67); download 4, 100, 7 (37) against |400-300|*100/300 = 33.33,
# |410-500|*100/500 = 18 and |300-500|*100/500 = 40 (30.44).
[[ $(sed -n 1,2p out.txt) == 'upload: the final estimate was off by 37.3 % on average, "no change" by 21.7 %: "no change" was better
download: the final estimate was off by 37.0 % on average, "no change" by 30.4 %: "no change" was better' ]] ||
    fail "on/off verdict: $(sed -n 1,2p out.txt)"

# More verdicts, each of a run of estim.txt lines (offset, SMA up and down, then the four
# methods' estimate and error, up and down): FINALS is the final estimate's error of each line
# (up and down alike), the SMAs give the naive ones.
verdict_case() {
    local name=$1 smas=$2 finals=$3 want=$4 i
    local -a sma fe
    mkdir "verdict-$name"
    read -r -a sma <<<"$smas"
    read -r -a fe <<<"$finals"
    for ((i = 0; i < ${#sma[@]}; i++)); do
        echo "$((10 * (i + 1))) ${sma[i]} ${sma[i]} 0 0 1 1 0 0 1 1 0 0 1 1 0 0 ${fe[i]} ${fe[i]}"
    done >"verdict-$name/estim.txt"
    "$bin" "verdict-$name" >out.txt 2>err.txt || fail "verdict $name: exit $?: $(cat err.txt)"
    [[ $(sed -n 1p out.txt) == "$want" ]] || fail "verdict $name: '$(sed -n 1p out.txt)', want '$want'"
}
# Naive on the third line: |100-125|*100/125 = 20, as the final's.
verdict_case equal "100 100 125" "0 0 20" \
    'upload: the final estimate was off by 20.0 % on average, "no change" by 20.0 %: the two were as good'
# Naive: 100 against 0 is inf, then |100-100| = 0; the final's 3 and 5 over two ticks.
verdict_case counts "100 100 0 100" "0 0 3 5" \
    'upload: the final estimate was off by 4.0 % on average, "no change" by 0.0 %: "no change" was better (the final estimate over 2 ticks, "no change" over 1)'
# Both SMAs two ticks apart 0: naive nan, the final's finite.
verdict_case naive-none "0 100 0" "0 0 7" \
    'upload: the final estimate was off by 7.0 % on average, "no change" has no error to average (1 nan)'
verdict_case short "100 100" "0 0" \
    "no verdict yet: a run's errors begin at its moving-average tick 3, and this one has 2 ticks"

# Before a run's first moving-average tick: nothing to score, and when that tick comes, from
# the settings the report can know. Each row: the directory's alltrafic.txt and zintr.txt
# lines (fields joined by commas, "-" for no file), then the line about the first tick and the
# line about the counted frames that the report prints after its first line, status 0.
while IFS='|' read -r name seconds chunks want_tick want_frames; do
    mkdir "wait-$name"
    # shellcheck disable=SC2086 # the lines are words
    [[ $seconds == - ]] || printf '%s\n' $seconds | tr , ' ' >"wait-$name/alltrafic.txt"
    # shellcheck disable=SC2086
    [[ $chunks == - ]] || printf '%s\n' $chunks | tr , ' ' >"wait-$name/zintr.txt"
    "$bin" "wait-$name" >out.txt 2>err.txt || fail "waiting $name: exit $?: $(cat err.txt)"
    [[ $(sed -n 1p out.txt) == "no verdict yet: wait-$name has no moving-average tick (estim.txt has no line), so nothing to score" ]] ||
        fail "waiting $name: first line: $(sed -n 1p out.txt)"
    [[ $(sed -n 2p out.txt) == "$want_tick" ]] || fail "waiting $name: '$(sed -n 2p out.txt)', want '$want_tick'"
    [[ $(sed -n 3p out.txt) == "$want_frames" ]] || fail "waiting $name: '$(sed -n 3p out.txt)', want '$want_frames'"
    [[ -s err.txt ]] && fail "waiting $name: standard error: $(cat err.txt)"
done <<'EOF'
seconds|0,10,20 1,10,20 2,0,30|-|the first comes chunkint × mavgint seconds after the first counted frame (the first two of trafcast's five settings; no trafcast writing there was found, and zintr.txt has no chunk yet)|frames are counted up to second 2 of the run (alltrafic.txt)
chunks|0,1,1 1,1,1|10,1,1 20,1,1 30,1,1|the first comes chunkint × mavgint seconds after the first counted frame: 10 × mavgint s (chunkint 10 by the chunk keys of zintr.txt; mavgint is the second of trafcast's five settings)|frames are counted up to second 1 of the run (alltrafic.txt)
late-chunks|0,1,1|20,1,1 30,1,1 50,1,1|the first comes chunkint × mavgint seconds after the first counted frame: 10 × mavgint s (chunkint 10 by the chunk keys of zintr.txt; mavgint is the second of trafcast's five settings)|frames are counted up to second 0 of the run (alltrafic.txt)
second-run|5,1,1 6,1,1 0,2,2 1,2,2 2,2,2 3,2,2|4,1,1 8,1,1 6,2,2|the first comes chunkint × mavgint seconds after the first counted frame: 6 × mavgint s (chunkint 6 by the chunk keys of zintr.txt; mavgint is the second of trafcast's five settings)|frames are counted up to second 3 of the run (alltrafic.txt)
EOF

# A trafcast-replay that writes into the directory, waiting for its frames on a FIFO: its
# settings say when the first tick comes, found by its working directory or by --dir (relative
# to its own), and a directory it does not write into is not its.
# Under qemu-user (a cross build) the running replay is the emulator to /proc, so it cannot be
# found by its program there.
if [ -x "$BUILD/emulate" ]; then
    echo "note: emulated build, the report beside a running trafcast-replay is left out"
else
GENCAP=$(program gencap) || exit 1
REPLAY=$(program trafcast-replay) || exit 1
S=02:00:00:00:00:01
mkdir live live-dir elsewhere
mkfifo feed feed2
exec 7<>feed 8<>feed2
(cd live && exec "$REPLAY" --mac "$S" - 4 3 2 1 2 <../feed >out 2>err 7>&- 8>&-) &
replay=$!
own "$replay"
(cd elsewhere && exec "$REPLAY" --mac "$S" --dir ../live-dir - 5 2 2 1 2 <../feed2 >out 2>err 7>&- 8>&-) &
replay_dir=$!
own "$replay_dir"
is_replay() { [[ $(readlink "/proc/$1/exe") == */trafcast-replay ]]; }
for _ in $(seq 500); do
    is_replay "$replay" && is_replay "$replay_dir" && break
    sleep 0.01
done
while IFS='|' read -r dir want; do
    "$bin" "$dir" >out.txt 2>err.txt || fail "$dir: exit $?: $(cat err.txt)"
    [[ $(sed -n 2p out.txt) == "$want" ]] || fail "$dir: '$(sed -n 2p out.txt)', want '$want'"
done <<EOF
live|the first comes chunkint × mavgint seconds after the first counted frame: 4 × 3 = 12 s, by the settings 4 3 2 1 2 of trafcast-replay (pid $replay), which writes there
live-dir|the first comes chunkint × mavgint seconds after the first counted frame: 5 × 2 = 10 s, by the settings 5 2 2 1 2 of trafcast-replay (pid $replay_dir), which writes there
EOF
[[ $("$bin" live | sed -n 3p) == "no frame is counted yet (no second in alltrafic.txt)" ]] ||
    fail "live, before any frame: $("$bin" live | sed -n 3p)"
expect_one_line_error "a directory no trafcast writes into" "first moving-average tick" "$bin" elsewhere
# Frames of seconds 0 to 3 close the seconds 0 to 2: the report follows the run.
for t in 0 1 2 3; do echo "$((1700000000 + t)) 0 $S 02:00:00:00:00:02 100"; done |
    "$GENCAP" --script - >&7 || fail "gencap"
for _ in $(seq 500); do
    [[ $(wc -l 2>/dev/null <live/alltrafic.txt) -ge 3 ]] && break
    sleep 0.01
done
[[ $("$bin" live | sed -n 3p) == "frames are counted up to second 2 of the run (alltrafic.txt)" ]] ||
    fail "live, after four seconds of frames: $("$bin" live | sed -n 3p)"
exec 7>&- 8>&-
wait "$replay" "$replay_dir"
fi

# Memory that runs out is one line and status 1, never an abort: a sweep of address-space
# limits around what the report of 200 000 ticks needs. Sanitizers reserve terabytes of address
# space, so a sanitized build is not limited.
# Under qemu-user (a cross build) the limit would bind the emulator, not the program.
if grep -q '^TRAFCAST_SANITIZE:STRING=.' "$BUILD/CMakeCache.txt" 2>/dev/null; then
    echo "note: sanitized build, the memory limit sweep is left out"
elif [ -x "$BUILD/emulate" ]; then
    echo "note: emulated build, the memory limit sweep is left out"
else
    mkdir big
    awk 'BEGIN { for (i = 1; i <= 200000; i++)
        printf "%d 1000 400 1010 410 1.5 2.5 1000 400 3 4 1000 400 5 6 1000 400 7 %d\n", i * 10, i }' \
        >big/estim.txt
    out_of_memory=0
    # From 1 MB: a static musl build needs under 4 MB where a glibc one needs more.
    for kb in $(seq 1000 500 16000); do
        # A limit under which the program cannot even start (a static build's start-up code
        # needs more than a dynamic one's) measures nothing of it.
        { (ulimit -v "$kb" && exec "$bin" --version) >/dev/null 2>&1; } 2>/dev/null || continue
        (ulimit -v "$kb" && exec "$bin" big) >out.txt 2>err.txt
        status=$?
        # The dynamic loader's own failures, before the program runs.
        if ((status == 127)) && ! grep -q "^trafcast-report:" err.txt; then
            continue
        fi
        if ((status == 1)); then
            [[ $(cat err.txt) == "trafcast-report: out of memory" ]] ||
                fail "limit $kb KiB: status 1 with: $(cat err.txt)"
            [[ -s out.txt ]] && fail "limit $kb KiB: a report beside the error"
            out_of_memory=$((out_of_memory + 1))
        elif ((status == 0)); then
            [[ $(header) == "run 1 of 1: 200000 ticks, offsets 10 to 2000000" ]] ||
                fail "limit $kb KiB: $(header)"
        else
            fail "limit $kb KiB: exit status $status: $(head -c 300 err.txt)"
        fi
    done
    ((out_of_memory > 0)) || fail "no limit of the sweep ran out of memory"
fi

finish
