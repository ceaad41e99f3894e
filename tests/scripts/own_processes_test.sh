#!/usr/bin/env bash
# shellcheck disable=SC2016,SC2317 # check runs single-quoted commands with eval
# own_processes_test.sh: scripts/lib.sh signals and waits for the script's own processes only.
#  1. A child recorded with `own` is reached by own_signal, own_wait and own_stop (TERM, then
#     KILL for one that ignores it); a PID never recorded is refused and left alone; own_child
#     finds and records a child of an own process.
#  2. A PID reused (root, in a private PID namespace where the test picks the next PID): once a
#     recorded process has ended, a stranger given its PID is neither signalled, nor stopped,
#     nor taken for the process, nor are its children taken for the process's children.
#  3. A private network namespace (root): netns_remove_all ends every process in it, one that
#     ignores TERM and one started in answer to the TERM included, leaves a process outside it
#     alone, and deletes it.
# Usage: bash tests/scripts/own_processes_test.sh BUILD_DIR

# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
command -v python3 >/dev/null 2>&1 || skip "python3 is not installed"
LIB=$(cd "$(dirname "$0")/../../scripts" && pwd)/lib.sh
make_tmpdir own-processes

# state PID: the process's state letter, or "gone" when there is no such PID.
state() {
    if own_stat "$1"; then echo "$OWN_STAT_STATE"; else echo gone; fi
}
running() { [[ $(state "$1") != gone && $(state "$1") != Z ]]; }

# Left behind on a failure: everything recorded, and the strangers the test made.
STRANGERS=()
cleanup() {
    own_stop >/dev/null 2>&1
    local pid
    for pid in "${STRANGERS[@]}"; do own "$pid"; done
    own_stop >/dev/null 2>&1
    remove_tmpdir
}
trap cleanup EXIT

echo "== 1: a process of the test's own"
# Each row: what, the child's command, what is done to it, the status own_* gives, the child's
# status once waited for (128 + the signal that ended it). A child that is to end by itself
# waits for the end of the FIFO "go" first, so that it is still there to be recorded.
mkfifo go
while IFS='|' read -r what command action want_rc want_status; do
    eval "$command" &
    pid=$!
    own "$pid"
    eval "$action" 2>err.txt
    rc=$?
    wait "$pid"
    status=$?
    check "$what: status $rc (want $want_rc), the child's $status (want $want_status)" \
        test "$rc:$status" = "$want_rc:$want_status"
done <<'EOF'
own_signal TERM reaches a recorded child|exec sleep 30|own_signal TERM "$pid"|0|143
a signal given by number, with a dash|exec sleep 30|own_signal -1 "$pid"|0|129
own_stop ends a child by TERM|exec sleep 30|own_stop "$pid"|0|143
own_stop ends a child that ignores TERM with KILL|trap '' TERM; exec sleep 30|own_stop "$pid"|0|137
own_signal on a recorded child that has ended: status 1|read -r _ <go; exit 3|: >go; own_wait 10 "$pid"; own_signal TERM "$pid"|1|3
EOF

sleep 30 &
stranger=$!
STRANGERS+=("$stranger")
own_signal TERM "$stranger" 2>err.txt
rc=$?
check "a PID never recorded is refused (status $rc, want 2)" test "$rc" -eq 2
check "and named on standard error" grep -q "$stranger is no process this script started" err.txt
own_stop "$stranger" 2>/dev/null
check "and neither own_signal nor own_stop touched it" running "$stranger"

sleep 30 &
pid=$!
own "$pid"
own_wait 0.3 "$pid"
check "own_wait: status 1 while the child runs" test $? -eq 1
check "own_alive: the child runs" own_alive "$pid"
own_signal TERM "$pid"
started=$(date +%s%N)
own_wait 20 "$pid"
rc=$?
took=$((($(date +%s%N) - started) / 1000000))
check "own_wait: status 0 once it ended, $took ms after the signal, far within the limit of 20 s" \
    test "$rc" -eq 0 -a "$took" -lt 10000
check "own_alive: no longer" eval '! own_alive "$pid"'
wait "$pid"

timeout 30 sleep 30 &
wrapper=$!
own "$wrapper"
for _ in $(seq 500); do
    own_child "$wrapper"
    [[ -n $OWN_CHILD ]] && own_stat "$OWN_CHILD" && [[ $(cat "/proc/$OWN_CHILD/comm") == sleep ]] && break
    sleep 0.01
done
child=$OWN_CHILD
check "own_child: the wrapper's child, sleep (pid ${child:-none})" \
    eval '[[ -n $child && $(cat "/proc/$child/comm") == sleep ]]'
own_signal TERM "$child"
check "own_child recorded it: own_signal reaches it (status $?)" test $? -eq 0
wait "$wrapper"
check "the wrapper ends with its child's signal (status $?, want 143)" test $? -eq 143

bash -c 'sleep 30 & sleep 30 & wait' &
parent=$!
own "$parent"
for _ in $(seq 500); do
    own_child "$parent"
    ((${#OWN_CHILDREN[@]} == 2)) && break
    sleep 0.01
done
children=("${OWN_CHILDREN[@]}")
check "own_child: both children of a parent (${children[*]})" test "${#children[@]}" -eq 2
own_stop "${children[@]}"
check "both recorded: own_stop ends them (status $?)" test $? -eq 0
wait "$parent"
check "and the parent, whose wait they ended, ends by itself (status $?)" test $? -eq 0

# The commands use the library under set -euo pipefail (scripts/demo does): no step of it may
# end such a script, whatever it finds.
out=$(bash -c 'set -euo pipefail
    . "$1"
    sleep 30 &
    pid=$!
    own "$pid"
    own_child "$pid"
    own_alive "$pid" && echo alive
    capture_ready "$pid" || echo "not a capture"
    own_wait 0.1 "$pid" || echo running
    own_signal TERM "$pid"
    own_wait 5 "$pid"
    own_stop
    netns_signal TERM
    netns_remove_all
    echo survived' _ "$LIB" 2>&1)
check "under set -euo pipefail every step returns: $(echo "$out" | tr '\n' ' ')" \
    is "$out" "$(printf 'alive\nnot a capture\nrunning\nsurvived')"

echo "== 2: a PID that another process was given"
if [[ $(id -u) -ne 0 ]]; then
    check_passed "SKIPPED (needs root for a PID namespace): a reused PID"
elif ! unshare --pid --fork --mount-proc true 2>/dev/null; then
    check_passed "SKIPPED (no PID namespace here): a reused PID"
else
    # Inside a PID namespace of its own the test sets the PID the next process gets
    # (ns_last_pid), so a stranger takes the number of a recorded process that has ended.
    # Each line of result.txt is a check's name and whether it held.
    timeout -k 2 60 unshare --pid --fork --mount-proc bash -c '
        . "$1"
        say() { if eval "$2"; then echo "yes $1"; else echo "no $1"; fi; }
        reuse() { echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid; }
        sleep 30 &
        old=$!
        own "$old"
        own_signal TERM "$old"
        wait "$old"
        reuse "$old"
        sleep 30 &
        stranger=$!
        say "premise: the stranger has the recorded PID $old (it has $stranger)" "[ $stranger = $old ]"
        own_signal TERM "$old"
        say "own_signal says the recorded process is gone (status 1)" "[ $? = 1 ]"
        own_stop "$old"
        own_stop
        own_wait 0 "$old"
        say "own_wait: the recorded process has ended (status 0)" "[ $? = 0 ]"
        say "own_alive: not alive" "! own_alive $old"
        st=gone
        own_stat "$stranger" && st=$OWN_STAT_STATE
        say "the stranger was signalled by none of them (state $st)" "[ $st = S ] || [ $st = R ]"

        timeout 30 sleep 30 &
        wrapper=$!
        own "$wrapper"
        # TERM: timeout hands it on to sleep and waits for it, so that no process is left in
        # its process group, whose number the kernel would not give out meanwhile.
        own_signal TERM "$wrapper"
        wait "$wrapper"
        reuse "$wrapper"
        bash -c "sleep 30 & wait" &
        second=$!
        say "premise: the second stranger has the PID $wrapper (it has $second)" "[ $second = $wrapper ]"
        for _ in $(seq 100); do [ -s "/proc/$wrapper/task/$wrapper/children" ] && break; sleep 0.01; done
        own_child "$wrapper"
        say "own_child: no child of a stranger that has the PID of an own process" "[ -z \"$OWN_CHILD\" ]"
    ' _ "$LIB" >result.txt 2>err.txt
    while read -r held name; do
        if [[ $held == yes ]]; then check_passed "$name"; else check_failed "$name"; fi
    done <result.txt
    check "all seven checks ran ($(wc -l <result.txt) lines), nothing on standard error" \
        eval '[[ $(wc -l <result.txt) -eq 7 && ! -s err.txt ]] || { cat err.txt; false; }'
fi

echo "== 3: a private network namespace"
if [[ $(id -u) -ne 0 ]] || ! command -v ip >/dev/null 2>&1; then
    check_passed "SKIPPED (needs root and ip): a network namespace"
elif ! netns_add "trafcast-own-$$-$RANDOM" 2>err.txt; then
    check_passed "SKIPPED (cannot make a network namespace: $(head -n 1 err.txt))"
else
    ns=${NETNS_MADE[0]}
    inode=$(stat -L -c %i "/run/netns/$ns")
    # A process that ends by TERM, one that ignores it, and one that answers it by starting a
    # new process, which the first TERM did not reach, waiting for it and then for a moment
    # more (a read that times out, which starts no process): the new process is to be found
    # and given its TERM long before the one that ignores TERM has used up the limit, not at
    # the limit, a moment before the KILL, which would end the answer half-way.
    mkfifo pause
    ip netns exec "$ns" sleep 30 &
    plain=$!
    ip netns exec "$ns" bash -c 'trap "" TERM; exec sleep 30' &
    deaf=$!
    ip netns exec "$ns" bash -c 'trap "sleep 30 & wait; read -t 0.3 <>\"$1\"" TERM; sleep 30 & wait' \
        _ "$PWD/pause" &
    forker=$!
    sleep 30 &
    outside=$!
    STRANGERS+=("$outside")
    for _ in $(seq 200); do
        n=$(find /proc/[0-9]*/ns/net -maxdepth 0 -lname "net:\[$inode\]" 2>/dev/null | wc -l)
        ((n >= 4)) && break
        sleep 0.01
    done
    check "premise: four processes in the namespace ($n)" test "$n" -ge 4
    netns_remove_all
    wait "$plain"
    p=$?
    wait "$deaf"
    d=$?
    wait "$forker"
    f=$?
    check "ended by TERM (status $p, want 143)" test "$p" -eq 143
    check "one that ignores TERM ended by KILL (status $d, want 137)" test "$d" -eq 137
    check "one that starts a process at the TERM ended by TERM, its answer whole (status $f, want 143)" \
        test "$f" -eq 143
    left=$(find /proc/[0-9]*/ns/net -maxdepth 0 -lname "net:\[$inode\]" 2>/dev/null | wc -l)
    check "nothing is left in the namespace ($left)" test "$left" -eq 0
    check "the namespace is deleted" eval '! ip netns list | grep -qw "$ns"'
    check "the process outside it runs on" running "$outside"
fi

finish
