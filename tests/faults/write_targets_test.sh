#!/usr/bin/env bash
# shellcheck disable=SC2317,SC2016,SC2094,SC2010 # helpers called through the table; quoted scripts; old_text only names the file
# write_targets_test.sh: every name trafcast-replay writes (the monitor writes the same ones the
# same way), chosen and given, against one table of what may stand there: the four files under
# --dir (the working directory's are in hostile_files_test.sh), the metrics file, the stale
# leftovers at its temporary names, the history file, its side file FILE.current and the
# forecasts beside it. A missing or regular file is appended to or replaced as the name's kind
# says; anything else (a link, even to a file; a FIFO with or without a reader; a device; a
# directory; a file without write bits, also for root) is never written, followed, waited on or
# replaced: one line on standard error says so, and the run goes on (status 0) except for the
# history, which a run cannot keep (status 1 before the capture is read). The metrics and the
# history are given by the user, and still only regular files: the metrics is rewritten whole
# and the history read back, which no FIFO or device allows.
# Then every write that fails: the console, the four files, the metrics file and the history on a
# full device or file system, under a file size limit and on a closed descriptor, each with its
# status and message; and the order of the console and standard error on one file.
# Usage: write_targets_test.sh BUILD_DIR
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
REPLAY=$(program trafcast-replay) || exit 1
GENCAP=$(program gencap) || exit 1
command -v mkfifo >/dev/null 2>&1 || skip "mkfifo is not installed"
make_tmpdir write-targets
export LC_ALL=C

# Frames of a station on both sides of a UTC hour (2026-01-01T00:00:00Z = 1767225600), so the
# hour before closes: its line goes to the history and its forecasts to forecast.txt.
ST=02:00:00:00:00:01 PEER=02:00:00:00:00:02
for s in $(seq 1767225590 1767225612); do
    echo "$s 100 $PEER $ST 400"
    echo "$s 500 $ST $PEER 1000"
done | "$GENCAP" --script cap.pcap || { echo "FAILED: gencap"; exit 1; }
OPTS=(--mac "$ST" --dir out --metrics m.prom --history h/hist.txt)
SETTINGS=(2 3 2 2 3)
HISTORY_HEAD="# trafcast hourly history: UTC hour, upload bytes, download bytes, seconds captured
# station $ST, IPv4 only"
SIDE_HEAD="# trafcast: hours not yet in the history, the last one the hour in progress"
LOST="its lines are lost until it can be written"
FILES=(alltrafic.txt zintr.txt data.txt estim.txt)

mkdir -p clean/out clean/h
(cd clean && timeout 60 "$REPLAY" "${OPTS[@]}" ../cap.pcap "${SETTINGS[@]}" >console 2>err </dev/null)
check "a clean run writes nothing on standard error" test ! -s clean/err
for f in "${FILES[@]}"; do check "a clean run writes out/$f" test -s "clean/out/$f"; done
for f in m.prom h/hist.txt h/hist.txt.current h/forecast.txt; do
    check "a clean run writes $f" test -s "clean/$f"
done

ROOT=0
[[ $(id -u) == 0 ]] && ROOT=1
((ROOT)) || echo "note: mknod needs root, the device rows are left out"

# What a regular file under each name holds before the run: something the run can take up.
old_text() {
    case $1 in
    h/hist.txt) echo "$HISTORY_HEAD" ;;
    h/hist.txt.current) echo "$SIDE_HEAD" ;;
    *) echo "a line from before" ;;
    esac
}

# make_target KIND PATH: puts KIND at PATH; a FIFO's reader is left in READER.
READER=""
make_target() {
    local kind=$1 path=$2 base
    base=$(basename "$path")
    case $kind in
    missing) ;;
    regular) old_text "$path" >"$path" ;;
    link-to-file) echo victim >"$path.victim" && ln -s "$base.victim" "$path" ;;
    dangling-link) ln -s "$base.nowhere" "$path" ;;
    link-to-device) ln -s /dev/null "$path" ;;
    fifo-without-reader) mkfifo "$path" ;;
    fifo-with-reader)
        mkfifo "$path"
        timeout 60 cat "$path" >reader.out &
        READER=$!
        own "$READER"
        ;;
    device) mknod "$path" c 1 3 ;;
    directory) mkdir "$path" ;;
    read-only) old_text "$path" >"$path" && chmod 0444 "$path" ;;
    esac
}

# Lets a FIFO's reader see the end and waits for it.
end_reader() {
    [[ -n $READER ]] || return 0
    own_alive "$READER" && timeout 5 bash -c ': >"$1"' _ "$1" 2>/dev/null
    wait "$READER"
    READER=""
}

# Everything about PATH and what a link there leads to, to see it left exactly as it was.
describe() {
    stat -c '%F %i %t:%T %s %a %Y' "$1" "$1.victim" 2>/dev/null
    readlink "$1"
    [[ -f $1 && ! -L $1 ]] && md5sum <"$1"
    [[ -f $1.victim ]] && md5sum <"$1.victim"
}

# The reason a refused KIND is given by the appends (and by the history's start).
reason_of() {
    case $1 in
    *link*) echo "Is a symbolic link" ;;
    fifo*) echo "Is a named pipe" ;;
    device) echo "Is a device" ;;
    directory) echo "Is a directory" ;;
    read-only) echo "Permission denied" ;;
    esac
}

# want_refused NAME KIND: the one line on standard error for NAME refused as KIND, and the
# status.
want_refused() {
    local name=$1 kind=$2 reason
    reason=$(reason_of "$kind")
    case $name in
    m.prom)
        [[ $kind == read-only ]] || reason="not a regular file (left as it is)"
        echo "0 trafcast-replay: cannot write the metrics file m.prom: $reason; it is not updated until it can be written"
        ;;
    h/hist.txt)
        [[ $kind == read-only ]] || reason="not a regular file"
        echo "1 trafcast-replay: history h/hist.txt: $reason"
        ;;
    h/hist.txt.current)
        if [[ $kind == read-only ]]; then
            echo "0 trafcast-replay: cannot save the hour in progress in h/hist.txt.current: $reason; it is saved again at the next interval"
        else
            echo "0 trafcast-replay: h/hist.txt.current: not a regular file, left alone"
        fi
        ;;
    *) echo "0 trafcast-replay: cannot write $name: $reason; $LOST" ;;
    esac
}

# want_written NAME KIND: what a missing or regular file under NAME holds after the run. The
# appended ones keep what they held in front; the replaced ones are the clean run's.
want_written() {
    local name=$1 kind=$2
    case $name in
    m.prom | h/hist.txt.current | h/hist.txt) cat "../clean/$name" ;;
    h/forecast.txt)
        # A file already there gets its lines, not the header a new one starts with.
        [[ $kind == regular ]] && { old_text "$name" && grep -v '^#' "../clean/$name"; } ||
            cat "../clean/$name"
        ;;
    *)
        [[ $kind == regular ]] && old_text "$name"
        cat "../clean/$name"
        ;;
    esac
}

KINDS=(missing regular link-to-file dangling-link link-to-device fifo-without-reader
    fifo-with-reader device directory read-only)
NAMES=(out/alltrafic.txt out/zintr.txt out/data.txt out/estim.txt m.prom h/hist.txt
    h/hist.txt.current h/forecast.txt)
n=0
for name in "${NAMES[@]}"; do
    for kind in "${KINDS[@]}"; do
        [[ $kind == device ]] && ((!ROOT)) && continue
        n=$((n + 1))
        row="$name as $kind"
        mkdir "r$n" && cd "r$n" || exit 1
        mkdir out h
        make_target "$kind" "$name"
        before=$(describe "$name")
        inode=$(stat -c %i "$name" 2>/dev/null)
        timeout 60 "$REPLAY" "${OPTS[@]}" ../cap.pcap "${SETTINGS[@]}" >console 2>err </dev/null
        status=$?
        end_reader "$name"
        # A directory at the history's name is the directory form of --history: the station's
        # history is made in it, as DIR/MAC/history.txt.
        if [[ $name == h/hist.txt && $kind == directory ]]; then
            check "$row: the directory form, status 0, nothing on standard error" \
                is "$status $(cat err)" "0 "
            check "$row: the station's history in it" test -s "h/hist.txt/$ST/history.txt"
            check "$row: the console is the clean run's" cmp -s console ../clean/console
            cd .. || exit 1
            continue
        fi
        case $kind in
        missing | regular)
            if [[ $status == 0 && ! -s err ]] && cmp -s "$name" <(want_written "$name" "$kind") &&
                [[ $name != m.prom || $kind != regular || $(stat -c %i "$name") != "$inode" ]]; then
                check_passed "$row: written as it should be"
            else
                check_failed "$row: status $status, stderr: $(cat err)"
                diff <(want_written "$name" "$kind") "$name" | head -5
            fi
            ;;
        *)
            want=$(want_refused "$name" "$kind")
            got="$status $(cat err)"
            check "$row: one line and status ${want%% *}" is "$got" "$want"
            check "$row: left exactly as it was" is "$(describe "$name")" "$before"
            [[ $kind == fifo-with-reader ]] && check "$row: the reader got nothing" test ! -s reader.out
            ;;
        esac
        # What the run could write is the clean run's, whatever was refused: the console always,
        # the other files unless the history stopped the run.
        if [[ $status == 0 ]]; then
            check "$row: the console is the clean run's" cmp -s console ../clean/console
        fi
        cd .. || exit 1
    done
done

# Leftovers at the metrics file's temporary names (a run that died between the create and the
# rename, or a link another user planted): each is someone else's, never written into, followed
# or renamed. The replay is started by a shell that knows its process id and execs it, so the
# names are those the run tries first.
n=0
for kind in regular link-to-file dangling-link fifo-without-reader fifo-with-reader directory; do
    n=$((n + 1))
    mkdir "t$n" && cd "t$n" || exit 1
    mkdir out h
    timeout 60 bash -c '
        for i in 0 1 2 3; do
            case $1 in
            regular) printf "%s\n" "a stale temporary, longer than nothing at all" >".m.prom.$$.$i" ;;
            link-to-file) echo victim >"victim.$i" && ln -s "victim.$i" ".m.prom.$$.$i" ;;
            dangling-link) ln -s nowhere ".m.prom.$$.$i" ;;
            fifo-*) mkfifo ".m.prom.$$.$i" ;;
            directory) mkdir ".m.prom.$$.$i" ;;
            esac
        done
        [[ $1 == fifo-with-reader ]] && { timeout 60 cat ".m.prom.$$.0" >reader.out & }
        ls -A | sort >planted
        for f in .m.prom.* victim.*; do [[ -e $f || -L $f ]] && stat -c "%n %F %i %s %Y" "$f"; done >before
        shift
        exec "$@"' _ "$kind" "$REPLAY" "${OPTS[@]}" ../cap.pcap "${SETTINGS[@]}" >console 2>err </dev/null
    status=$?
    [[ $kind == fifo-with-reader ]] && for f in .m.prom.*; do timeout 5 bash -c ': >"$1"' _ "$f"; done
    wait
    row="stale $kind at the metrics file's temporary names"
    check "$row: status 0, nothing on standard error" is "$status $(cat err)" "0 "
    check "$row: the metrics file is the clean run's" cmp -s m.prom ../clean/m.prom
    after=$(for f in .m.prom.* victim.*; do [[ -e $f || -L $f ]] && stat -c "%n %F %i %s %Y" "$f"; done)
    check "$row: every leftover is as it was" is "$after" "$(cat before)"
    check "$row: nothing else is left beside them" is "$(ls -A | grep -v -x -E 'before|console|err|reader.out|planted|m.prom' | sort)" \
        "$(grep -v -x -E 'before|console|err|reader.out|planted|m.prom' planted | sort)"
    [[ $kind == fifo-with-reader ]] && check "$row: the reader got nothing" test ! -s reader.out
    cd .. || exit 1
done

# The writes that fail. Each row: what is written, how it fails, and the status and standard
# error that follow (the console and the files that did not fail being the clean run's). The
# console drops what it cannot write without a word; a file says so once and loses its lines;
# SIGXFSZ is ignored, so a file size limit is met like a full disk. Limits are in bytes
# (prlimit), above every file but the one the row fills up to it (forecast.txt's first hour
# close, its header and nine lines, is the largest).
LIMIT=2048
LIMITED=(prlimit "--fsize=$LIMIT" --)
clean_but() {
    local f
    for f in "${FILES[@]}"; do
        [[ out/$f == "$1" ]] || cmp -s "out/$f" "../clean/out/$f" || { echo "    out/$f differs"; return 1; }
    done
}
fault_row() {
    local row=$1 want_status=$2 want_err=$3
    check "$row: status $want_status and standard error" is "$status $(cat err)" "$want_status $want_err"
}
n=0
next_row() {
    n=$((n + 1))
    cd "$TMP" && mkdir "f$n" && cd "f$n" && mkdir out h && cp ../cap.pcap cap.pcap || exit 1
}
NOMETRICS=(--mac "$ST" --dir out --history h/hist.txt)
FILE_TOO_LARGE="File too large"
# Under a file size limit the forecaster's state (hundreds of kilobytes), saved at the first
# hour close of a new history, never is.
STATE_LOST="trafcast-replay: cannot save the forecaster's state in h/hist.txt.state: cannot write: $FILE_TOO_LARGE; a start rebuilds it from the history"

if [[ -w /dev/full ]]; then
    next_row
    timeout 60 "$REPLAY" "${OPTS[@]}" cap.pcap "${SETTINGS[@]}" >/dev/full 2>err </dev/null
    status=$?
    fault_row "console on /dev/full" 0 ""
    check "console on /dev/full: the files are the clean run's" clean_but none
fi

next_row
head -c $LIMIT /dev/zero | tr '\0' x >console
(timeout 60 "${LIMITED[@]}" "$REPLAY" "${NOMETRICS[@]}" cap.pcap "${SETTINGS[@]}" >>console 2>err </dev/null)
status=$?
fault_row "console under a size limit" 0 "$STATE_LOST"
check "console under a size limit: nothing written past it" is "$(wc -c <console)" $LIMIT
check "console under a size limit: the files are the clean run's" clean_but none

next_row
timeout 60 "$REPLAY" "${OPTS[@]}" cap.pcap "${SETTINGS[@]}" >&- 2>err </dev/null
status=$?
fault_row "console closed" 0 ""
check "console closed: the files are the clean run's" clean_but none
check "console closed: the capture file is untouched" cmp -s cap.pcap ../cap.pcap

next_row
head -c $LIMIT /dev/zero | tr '\0' x >out/alltrafic.txt
timeout 60 "${LIMITED[@]}" "$REPLAY" "${NOMETRICS[@]}" cap.pcap "${SETTINGS[@]}" >console 2>err </dev/null
status=$?
fault_row "a file under a size limit" 0 "trafcast-replay: cannot write out/alltrafic.txt: $FILE_TOO_LARGE; $LOST
$STATE_LOST"
check "a file under a size limit: nothing written past it" is "$(wc -c <out/alltrafic.txt)" $LIMIT
check "a file under a size limit: the others are the clean run's" clean_but out/alltrafic.txt
check "a file under a size limit: the console is the clean run's" cmp -s console ../clean/console

next_row
timeout 60 prlimit --fsize=$LIMIT -- "$REPLAY" "${OPTS[@]}" cap.pcap "${SETTINGS[@]}" >console 2>err </dev/null
status=$?
fault_row "the metrics file under a size limit" 0 \
    "$STATE_LOST
trafcast-replay: cannot write the metrics file m.prom: cannot write: $FILE_TOO_LARGE; it is not updated until it can be written"
# The first rewrite, before any frame, is short enough: it stays, whole.
check "the metrics file under a size limit: no temporary is left" is "$(ls -A | grep '^\.m\.prom')" ""
check "the metrics file under a size limit: the start's file stays whole" \
    is "$(head -c 6 m.prom)$(tail -c 1 m.prom | od -An -c | tr -d ' ')" '# HELP\n'
check "the metrics file under a size limit: the files are the clean run's" clean_but none

next_row
# A history that has reached the limit: hours of the days before, up to $LIMIT bytes.
{
    echo "$HISTORY_HEAD"
    for d in 29 30; do
        for hh in $(seq -w 0 23); do echo "2025-12-${d}T$hh:00:00Z 1000 2000 3600"; done
    done
} | awk -v most=$LIMIT '{ n += length($0) + 1; if (n > most) exit; print }' >h/hist.txt
limit=$(wc -c <h/hist.txt)
cp h/hist.txt hist.before
timeout 60 prlimit --fsize="$limit" -- "$REPLAY" "${NOMETRICS[@]}" cap.pcap "${SETTINGS[@]}" >console 2>err </dev/null
status=$?
fault_row "the history under a size limit" 0 "trafcast-replay: cannot write h/hist.txt: $FILE_TOO_LARGE; $LOST"
check "the history under a size limit: nothing written past it" cmp -s h/hist.txt hist.before
check "the history under a size limit: the closed hour waits in the side file" \
    grep -q -x "2025-12-31T23:00:00Z 10140 4140 10" h/hist.txt.current

# Standard error closed while a file is refused: the report goes nowhere, and nothing the run
# opened since (the capture, a file) gets it.
next_row
mkdir out/data.txt
timeout 60 "$REPLAY" "${OPTS[@]}" cap.pcap "${SETTINGS[@]}" >console 2>&- </dev/null
status=$?
check "standard error closed: status 0" is "$status" 0
check "standard error closed: the console is the clean run's" cmp -s console ../clean/console
check "standard error closed: the capture file is untouched" cmp -s cap.pcap ../cap.pcap
check "standard error closed: the report went into no file" is "$(grep -r -l 'cannot write' . | grep -v -x ./console)" ""

# A full file system (a small tmpfs, filled, in a private mount namespace; root only): the four
# files under --dir, the metrics file, the history with its side file and forecasts, each
# reported once, in the order of their first lost write.
if ((ROOT)) && unshare --mount true 2>/dev/null; then
    on_full() {
        mkdir full
        unshare --mount bash -c 'mount -t tmpfs -o size=64k tmpfs full || exit 9
            # A history of exactly one page, so that its next line needs a new one.
            [[ -n ${HEAD:-} ]] && { echo "$HEAD"; printf "#%.0s" $(seq 4095 -1 $((${#HEAD} + 3))); echo; } >full/hist.txt
            head -c 1M /dev/zero >full/fill 2>/dev/null
            exec "$@"' _ "$@"
    }
    NOSPC="No space left on device"
    next_row
    on_full timeout 60 "$REPLAY" --mac "$ST" --dir full cap.pcap "${SETTINGS[@]}" >console 2>err </dev/null
    status=$?
    fault_row "the four files on a full file system" 0 "$(for f in "${FILES[@]}"; do
        echo "trafcast-replay: cannot write full/$f: $NOSPC; $LOST"
    done)"
    check "the four files on a full file system: the console is the clean run's but the forecasts" \
        cmp -s console <(grep -v '^forecast' ../clean/console)
    next_row
    on_full timeout 60 "$REPLAY" --mac "$ST" --dir out --metrics full/m.prom cap.pcap "${SETTINGS[@]}" >console 2>err </dev/null
    status=$?
    fault_row "the metrics file on a full file system" 0 \
        "trafcast-replay: cannot write the metrics file full/m.prom: cannot write: $NOSPC; it is not updated until it can be written"
    check "the metrics file on a full file system: the files are the clean run's" clean_but none
    next_row
    HEAD=$HISTORY_HEAD on_full timeout 60 "$REPLAY" --mac "$ST" --dir out --history full/hist.txt cap.pcap "${SETTINGS[@]}" >console 2>err </dev/null
    status=$?
    # The hour in progress is first saved at the first frame (the replay's clock stood at 0 when
    # the run started); the hour closes ten seconds later: its line, then its forecasts.
    fault_row "the history on a full file system" 0 "trafcast-replay: cannot save the hour in progress in full/hist.txt.current: cannot write: $NOSPC; it is saved again at the next interval
trafcast-replay: cannot write full/hist.txt: $NOSPC; $LOST
trafcast-replay: cannot write full/forecast.txt: $NOSPC; $LOST"
    check "the history on a full file system: the files are the clean run's" clean_but none
fi

# The console is flushed at each moving-average line, before the files of that tick are written:
# with standard output and error on one file, a refused data.txt is reported right after the
# first SMA line, not before the console text that came first.
next_row
mkdir out/data.txt
timeout 60 "$REPLAY" "${OPTS[@]}" cap.pcap "${SETTINGS[@]}" >both 2>&1 </dev/null
status=$?
check "console and standard error on one file: status 0" is "$status" 0
check "console and standard error on one file: the report follows the first SMA line" \
    is "$(cat both)" "$(awk -v r="trafcast-replay: cannot write out/data.txt: Is a directory; $LOST" \
        '{ print } /SMA / && !done { print r; done = 1 }' ../clean/console)"

finish
