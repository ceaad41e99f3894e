#!/usr/bin/env bash
# quit_test.sh: how the real trafcast ends, on a veth pair in a private namespace.
# Usage: bash tests/e2e/quit_test.sh BUILD_DIR   (root; exits 77 when it cannot run here)
#
# 1. An upper-case Q does not stop the capture; a line "xqz" does, at once, with no frame
#    flowing: within a second, status 0.
# 2. A q typed before any traffic ends the run at once; nothing was counted.
# 3. SIGTERM and SIGINT on an idle capture end it within a second with status 0; SIGTERM
#    under steady traffic ends it within 2 s, once the frames that had arrived are counted,
#    and leaves every line of every file whole.
# 4. End of standard input (a fifo whose writer closed after "Q" and some text, /dev/null, a
#    closed descriptor 0) is no quit: the capture goes on and counts, the idle watcher uses no
#    CPU time, and SIGTERM still ends it within a second.
# 5. Standard input in any state: a q already waiting in a pipe when the capture opens ends the
#    run at once; a pipe, a terminal and a socket, each blocking or left non-blocking, wait
#    without CPU time and end within a second of a q, or, where the input ends, run on until
#    SIGTERM ends them within a second.
#
# libpcap hands frames over in blocks up to a second late, so every "still running" check
# waits 1.5 s after the last frame before it looks.

export E2E_NAME=quit
# shellcheck source=netns_lib.sh
source "$(dirname "$0")/netns_lib.sh"
e2e_setup

PEER_A=02:00:00:00:00:0a
PEER_B=02:00:00:00:00:0b
SETTINGS=(10 1 1 1 1)
# Clock ticks (10 ms each) an idle process may gather in 2 s: its wake-ups (the quiet link's
# look at the clock twice a second) cost more on a loaded machine, while a busy loop gathers
# tens of ticks even when it shares a core with others.
CPU_SLACK=20

# shellcheck disable=SC2120 # the three take extra sendframes options, when given
up_frame() { e2e_send --dst "$E2E_STATION" --src "$PEER_A" --len 100 "$@" >/dev/null; }
other_frame() { e2e_send --dst "$PEER_B" --src "$PEER_A" --len 100 "$@" >/dev/null; }
arp_frame() { e2e_send --dst "$E2E_STATION" --src "$PEER_A" --len 100 --ethertype 0806 "$@" >/dev/null; }

# Counts the lines of FILE matching the extended regular expression RE (0 when no file).
count_lines() {
    if [ -f "$1" ]; then grep -c -E -- "$2" "$1"; else echo 0; fi
}

end_run() { # stops a run that a test could not stop otherwise
    e2e_running && own_signal TERM "$E2E_TC_REAL"
    e2e_wait_exit 5 || own_signal KILL "$E2E_TC_PID"
}

# Checks that trafcast's CPU time does not grow over 2 s of idling.
check_idle_cpu() {
    local label=$1 c0 c1
    c0=$(e2e_cpu_ticks "$E2E_TC_REAL") || { check_failed "$label: no /proc/$E2E_TC_REAL/stat"; return; }
    sleep 2
    c1=$(e2e_cpu_ticks "$E2E_TC_REAL") || { check_failed "$label: trafcast ended while idle"; return; }
    check "$label: idle for 2 s, CPU time grew by $((c1 - c0)) ticks (at most $CPU_SLACK)" \
        test $((c1 - c0)) -le "$CPU_SLACK"
}

# Expects trafcast to end within one second (or SECONDS) with status 0, after LABEL.
ends_within_a_second() {
    local label=$1 seconds=${2:-1}
    if e2e_wait_exit "$seconds"; then
        check "$label ends it within $seconds s, status 0 (got $E2E_TC_STATUS)" \
            test "$E2E_TC_STATUS" -eq 0
    else
        check_failed "$label: trafcast still runs $seconds s later"
        end_run
    fi
}

echo "== 1: Q is ignored, xqz quits at once on a quiet link"
D=$E2E_TMP/upper
mkdir -p "$D"
mkfifo "$D/stdin.fifo"
exec 3<>"$D/stdin.fifo"
e2e_start_trafcast "$D" "$D/stdin.fifo" "${SETTINGS[@]}"
up_frame
printf 'Q\nQQQ Q\n' >&3
sleep 0.3
up_frame
other_frame --count 1
sleep 1.5
check "upper-case Q does not stop the capture" e2e_running
check_idle_cpu "after Q"
printf 'xqz\n' >&3
ends_within_a_second "'xqz' with no frame flowing"
check "one starttime line" test "$(count_lines "$D/stdout" '^starttime [0-9]+ $')" -eq 1
check "nothing on standard error" test ! -s "$D/stderr"
exec 3>&-

echo "== 2: q before any traffic"
D=$E2E_TMP/early
mkdir -p "$D"
mkfifo "$D/stdin.fifo"
exec 3<>"$D/stdin.fifo"
e2e_start_trafcast "$D" "$D/stdin.fifo" "${SETTINGS[@]}"
arp_frame --count 3
sleep 0.5
check "non-IPv4 frames to the station do not end it" e2e_running
printf 'q\n' >&3
ends_within_a_second "q before any traffic"
check "nothing was counted: no starttime line" test "$(count_lines "$D/stdout" '^starttime')" -eq 0
check "nothing was counted: no alltrafic.txt" test ! -e "$D/alltrafic.txt"
check "no console output at all" test ! -s "$D/stdout"
exec 3>&-

echo "== 3: SIGTERM and SIGINT"
for sig in TERM INT; do
    D=$E2E_TMP/sig$sig
    mkdir -p "$D"
    mkfifo "$D/stdin.fifo"
    exec 3<>"$D/stdin.fifo"
    e2e_start_trafcast "$D" "$D/stdin.fifo" "${SETTINGS[@]}"
    up_frame --count 3
    sleep 1.5
    own_signal "$sig" "$E2E_TC_REAL"
    ends_within_a_second "SIG$sig on a quiet link"
    check "SIG$sig: nothing on standard error" test ! -s "$D/stderr"
    exec 3>&-
done

# Under steady traffic with 1-second chunks every frame runs through accounting and most
# through the indicators: the signal must land between frames, so no file ends in a piece of
# a line. The frames that had arrived by the signal are still counted: those in the block
# libpcap has not handed over yet come at the latest one read timeout (1 s) after the block
# began, and the run waits for them, 1.1 s at most; 2 s is that and the end of the run.
D=$E2E_TMP/busy
mkdir -p "$D"
e2e_start_trafcast "$D" /dev/null 1 1 1 1 1
e2e_send --dst "$E2E_STATION" --src "$PEER_A" --len 100 --count 0 --rate 2000 --duration 4 >/dev/null &
sender=$!
own "$sender"
sleep 3
own_signal TERM "$E2E_TC_REAL"
ends_within_a_second "SIGTERM under 2000 frames a second" 2
wait "$sender"
whole=1
for f in alltrafic.txt zintr.txt data.txt estim.txt stdout; do
    [ -s "$D/$f" ] || { whole=0; echo "    $f is empty or missing"; continue; }
    [ "$(tail -c 1 "$D/$f" | od -An -tx1 | tr -d ' ')" = 0a ] || { whole=0; echo "    $f ends mid-line"; }
done
check "after SIGTERM under traffic every file ends with a whole line" test "$whole" -eq 1
fields=$(awk 'NF != 3 { bad++ } END { print bad + 0 }' "$D/alltrafic.txt" 2>/dev/null)
check "alltrafic.txt: every line has its three fields ($fields do not)" test "$fields" = 0

# Runs trafcast with the standard input that the redirection in $2 gives, lets it reach the end
# of that input, and checks that it goes on capturing without spending CPU time.
eof_case() {
    local label=$1 how=$2
    D=$E2E_TMP/$label
    mkdir -p "$D"
    case $how in
    fifo)
        mkfifo "$D/stdin.fifo"
        exec 3<>"$D/stdin.fifo"
        e2e_start_trafcast "$D" "$D/stdin.fifo" "${SETTINGS[@]}"
        printf 'Q\nnothing to see\n' >&3
        exec 3>&- # the only writer: trafcast reads the text, then the end of the input
        ;;
    null)
        e2e_start_trafcast "$D" /dev/null "${SETTINGS[@]}"
        ;;
    closed)
        # Descriptor 0 closed: reading it fails at once, or, once the capture socket has
        # taken number 0, waits on that socket; either way it is no quit.
        e2e_start_trafcast "$D" - "${SETTINGS[@]}"
        ;;
    esac
    sleep 0.5
    check "$label: still running at the end of standard input" e2e_running
    check_idle_cpu "$label"
    up_frame --rate 20 --count 50
    sleep 1.5
    check "$label: still running after 2.5 s of traffic" e2e_running
    # Standard output is a file here, so the starttime line may still sit in its buffer.
    check "$label: the capture went on counting (seconds in alltrafic.txt)" \
        test "$(count_lines "$D/alltrafic.txt" '^[0-9]+ 0 [1-9][0-9]*$')" -ge 1
    check_idle_cpu "$label, after the traffic"
    own_signal TERM "$E2E_TC_REAL"
    ends_within_a_second "$label: SIGTERM after the end of standard input"
}

echo "== 4: the end of standard input is no quit"
eof_case eof-fifo fifo
eof_case eof-null null
eof_case eof-closed closed

echo "== 5: standard input in any state"
STDIN_KIND=$(dirname "$0")/stdin_kind.py
command -v python3 >/dev/null 2>&1 || skip "python3 is not installed (it makes the terminals and sockets)"

# A q written into the pipe before trafcast even starts: the watcher finds it the moment it
# starts, which may be before this script sees the capture socket, so it is started by hand.
# How long a start takes depends on the machine's load, so the run is held to a second more
# than a start alone takes in the same moment: the same command on an interface that is not
# there, which trafcast finds out where the run with the q opens its capture.
D=$E2E_TMP/q-first
mkdir -p "$D"
started=$(date +%s%N)
timeout -k 2 10 ip netns exec "$E2E_NS" "$E2E_TRAFCAST" trafcast-none "${SETTINGS[@]}" \
    </dev/null >"$D/alone.out" 2>"$D/alone.err" 3>&-
status=$?
alone=$((($(date +%s%N) - started) / 1000000))
check "premise: a start on an interface that is not there fails (status $status, want 1)" \
    test "$status" -eq 1
mkfifo "$D/stdin.fifo"
exec 3<>"$D/stdin.fifo"
printf 'q\n' >&3
started=$(date +%s%N)
(
    cd "$D" || exit 1
    exec timeout -k 2 10 ip netns exec "$E2E_NS" "$E2E_TRAFCAST" "$E2E_MON" "${SETTINGS[@]}" \
        <"$D/stdin.fifo" >"$D/stdout" 2>"$D/stderr" 3>&-
) &
own $!
wait $!
status=$?
took=$((($(date +%s%N) - started) / 1000000))
check "q waiting before the capture opens: status 0 (got $status)" test "$status" -eq 0
check "q waiting before the capture opens: ended ${took} ms after the start (a start alone: $alone ms)" \
    test "$took" -lt $((alone + 1000))
check "q waiting before the capture opens: nothing on standard error" test ! -s "$D/stderr"
exec 3>&-

# KIND (of stdin_kind.py) is fed through a fifo on descriptor 3; ENDS says how the run ends: q
# (typed after a while of nothing and a line without one) or eof (the input ends, the capture
# goes on, SIGTERM ends it).
stdin_case() {
    local label="$1 ($2, $3)" kind=$2 ends=$3
    D=$E2E_TMP/stdin-$2-$3
    mkdir -p "$D"
    mkfifo "$D/feed.fifo"
    exec 3<>"$D/feed.fifo"
    E2E_TC_WRAP=(python3 "$STDIN_KIND" "$kind")
    e2e_start_trafcast "$D" "$D/feed.fifo" "${SETTINGS[@]}"
    E2E_TC_WRAP=()
    check "$label: waiting for input" e2e_running
    check_idle_cpu "$label, nothing typed"
    printf 'Q, and no other Q\n' >&3
    case $ends in
    q)
        sleep 0.3
        check "$label: a line without a lower-case q leaves it running" e2e_running
        printf 'q\n' >&3
        ends_within_a_second "$label: q"
        ;;
    eof)
        exec 3>&- # the feeder closes its end: the input ends
        sleep 0.5
        check "$label: still running after the end of its input" e2e_running
        check_idle_cpu "$label, after the end of its input"
        own_signal TERM "$E2E_TC_REAL"
        ends_within_a_second "$label: SIGTERM after the end of its input"
        ;;
    esac
    check "$label: nothing on standard error" test ! -s "$D/stderr"
    exec 3>&-
}

while read -r label kind ends; do
    stdin_case "$label" "$kind" "$ends"
done <<'EOF_CASES'
pipe                    pipe          q
non-blocking-pipe       pipe-nonblock q
terminal                pty           q
non-blocking-terminal   pty-nonblock  q
socket                  socket        q
non-blocking-socket     socket-nonblock q
pipe-ended              pipe          eof
non-blocking-pipe-ended pipe-nonblock eof
terminal-ended          pty           eof
non-blocking-terminal-ended pty-nonblock eof
socket-ended            socket        eof
EOF_CASES

finish
