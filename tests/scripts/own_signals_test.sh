#!/usr/bin/env bash
# own_signals_test.sh: no test, benchmark or script signals a process by a PID it merely wrote
# down, nor looks processes up to signal them: kill, pkill, killall, pgrep and pidof, Python's
# os.kill and subprocess's kill, terminate and send_signal, C's kill(2) and its kin, and
# `ip netns pids`, are found nowhere but in the one helper that signals through pidfds
# (scripts/own_processes.py, behind own_signal and the rest in scripts/lib.sh). First the
# scanner is shown lines it must and must not flag, then it reads the tree.
# Usage: bash tests/scripts/own_signals_test.sh BUILD_DIR

# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
TOP=$(cd "$(dirname "$0")/../.." && pwd)
make_tmpdir own-signals

# Files that may signal, with the reason.
declare -A ALLOWED=(
    [scripts/own_processes.py]="the helper that signals through pidfds"
    [scripts/sysemu-runner]="the init of an emulated machine in which nothing but its own processes and kernel threads run"
    [tests/scripts/own_signals_test.sh]="the scanner and the lines it is shown"
)

# forbidden FILE...: "FILE:LINE: TEXT" for every line that signals or looks up processes.
# Comment lines (#, //) are skipped; names inside words (killed, own_signal) are not matches.
forbidden() {
    awk '
        FNR == 1 { file = FILENAME }
        /^[[:space:]]*(#|\/\/)/ { next }
        {
            line = $0
            if (line ~ /(^|[^[:alnum:]_.$-])(kill|pkill|killall|killpg|pgrep|pidof|tkill|tgkill|sigqueue)([^[:alnum:]_-]|$)/ ||
                line ~ /os\.kill(pg)?[[:space:]]*\(/ ||
                line ~ /\.(kill|terminate|send_signal)[[:space:]]*\(/ ||
                line ~ /pidfd_send_signal/ ||
                line ~ /netns[[:space:]]+pids/)
                print file ":" FNR ": " line
        }' "$@"
}

echo "== the scanner"
while IFS='|' read -r want text; do
    printf '%s\n' "$text" >sample
    if [[ -n $(forbidden sample) ]]; then got=flagged; else got=passed; fi
    check "$want: $text" is "$got" "$want"
done <<'EOF'
flagged|kill -TERM "$E2E_TC_REAL"
flagged|    for pid in "$@"; do kill -KILL "$pid" 2>/dev/null; done
flagged|kill -0 "$pid" 2>/dev/null || break
flagged|e2e_running && kill -TERM "$pid"
flagged|RUN_PIDS=$(pgrep -P "$E2E_TC_REAL")
flagged|pkill -f trafcast
flagged|killall trafcast-replay
flagged|pid=$(pidof tcpdump)
flagged|for pid in $(ip netns pids "$ns"); do :; done
flagged|os.kill(pid, signal.SIGTERM)
flagged|proc.terminate()
flagged|p.send_signal(signal.SIGINT)
flagged|    ::kill(child, SIGTERM);
flagged|    if (kill(pid, 0) == 0) return true;
flagged|signal.pidfd_send_signal(fd, 15)
passed|own_signal TERM "$E2E_TC_REAL"
passed|own_stop "$TCPDUMP_PID"
passed|# kill -TERM "$pid" would reach whoever has the PID by then
passed|    // ::kill(child, SIGTERM) is what the fan-out never does
passed|check "status 0, not killed by SIGPIPE (got $rc)" test "$rc" -eq 0
passed|timeout -k 2 -s KILL 30 sleep 1
passed|std::signal(SIGXFSZ, SIG_IGN);
passed|echo "$skill_level"
EOF

echo "== the tree"
files=()
while IFS= read -r -d '' f; do
    rel=${f#"$TOP"/}
    [[ -n ${ALLOWED[$rel]:-} ]] && continue
    files+=("$f")
done < <(find "$TOP/tests" "$TOP/bench" "$TOP/scripts" "$TOP/tools" "$TOP/.ci" -type f \
    \( -name '*.sh' -o -name '*.py' -o -name '*.cpp' -o -name '*.h' -o -name '*.c' \
    -o -path "$TOP/scripts/*" -o -path "$TOP/.ci/*" \) ! -name '*.txt' -print0 2>/dev/null)
check "premise: the scan reads the tests, benchmarks, scripts and tools (${#files[@]} files)" \
    test "${#files[@]}" -ge 100
forbidden "${files[@]}" | sed "s|^$TOP/||" >found
if [[ -s found ]]; then
    check_failed "no line signals or looks up a process but through scripts/lib.sh's own_*:"
    sed 's/^/    /' found
else
    check_passed "no line signals or looks up a process but through scripts/lib.sh's own_*"
fi
for f in "${!ALLOWED[@]}"; do
    check "allowed: $f exists (${ALLOWED[$f]})" test -f "$TOP/$f"
done

finish
