#!/usr/bin/env bash
# teardown_test.sh: a run that cannot finish after SIGTERM still ends at the second one.
# trafcast writes its console to a FIFO that the test holds open and never reads; a few
# thousand frames with a bad header length fill it with report lines, so the capture thread
# blocks in a write. The first SIGTERM asks for the quit, which cannot take effect while the
# write blocks; the second takes the signal's default action and ends the process at once.
# Usage: bash tests/faults/teardown_test.sh BUILD_DIR   (root; exits 77 when it cannot run)

E2E_NAME=teardown
# shellcheck source=../e2e/netns_lib.sh
. "$(dirname "$0")/../e2e/netns_lib.sh"
e2e_setup

for sig in TERM INT; do
    echo "== SIG$sig twice, the console blocked"
    D=$E2E_TMP/$sig
    mkdir -p "$D"
    mkfifo "$D/stdout"
    # Held open for reading and writing: trafcast's open does not wait, and nothing reads.
    exec 4<>"$D/stdout"
    e2e_start_trafcast "$D" /dev/null 2 1 1 1 2
    # 3000 report lines of 32 bytes: far more than a pipe holds.
    e2e_send --dst "$E2E_STATION" --src 02:00:00:00:00:0a --len 100 --ihl 4 --count 3000 \
        --quiet
    sleep 1.5
    own_signal "$sig" "$E2E_TC_REAL"
    sleep 1
    check "SIG$sig: the first one cannot end a run blocked in a write" e2e_running
    own_signal "$sig" "$E2E_TC_REAL"
    if e2e_wait_exit 1; then
        check "SIG$sig: the second one ends it at once, by the signal (status $E2E_TC_STATUS)" \
            test "$E2E_TC_STATUS" -gt 128
    else
        check_failed "SIG$sig: trafcast still runs a second after the second signal"
    fi
    exec 4>&-
done

finish
