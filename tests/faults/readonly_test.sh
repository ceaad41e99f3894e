#!/usr/bin/env bash
# shellcheck shell=bash disable=SC2016 # check runs the single-quoted commands with eval
# readonly_test.sh: trafcast-replay in a working directory it may not write, as an unprivileged
# user (root ignores directory permissions). Every line of the four files is lost, each file
# reported once on standard error; the run completes with status 0 and the console text is
# exactly that of a run in a writable directory.
# Usage: bash tests/faults/readonly_test.sh BUILD_DIR

# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
REPLAY=$(program trafcast-replay) || exit 1
GENCAP=$(program gencap) || exit 1

# As root, drop to the user nobody; as anyone else, the directory mode alone refuses writes.
AS=()
if [ "$(id -u)" -eq 0 ]; then
    command -v setpriv >/dev/null 2>&1 || skip "setpriv (util-linux) is missing"
    AS=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all)
fi

make_tmpdir readonly
chmod 0755 "$TMP"

# Two minutes of modelled traffic; settings that fire every tick many times.
SETTINGS=(2 3 2 2 3)
"$GENCAP" --seed 7 --seconds 120 --rate 40 cap.pcap || { echo "FAILED: gencap"; exit 1; }
chmod 0644 cap.pcap

# The reference: the same replay where it may write.
mkdir ref
(cd ref && "$REPLAY" ../cap.pcap "${SETTINGS[@]}" >../ref.out 2>../ref.err </dev/null)
echo "reference run: status $?, $(wc -l <ref.out) console lines"
for f in alltrafic.txt zintr.txt data.txt estim.txt; do
    check "the reference run wrote $f" test -s "ref/$f"
done
check "the reference console has report lines" grep -q 'SMA ' ref.out

mkdir ro out
chmod 0555 ro
chmod 0777 out
check "the run's user cannot create a file in the directory" \
    bash -c "cd ro && ! ${AS[*]} sh -c ': >probe' 2>/dev/null"
if [ ${#AS[@]} -gt 0 ]; then
    check "the run's user is nobody (uid 65534)" \
        test "$("${AS[@]}" id -u)" = 65534
fi

(cd ro && exec "${AS[@]}" "$REPLAY" ../cap.pcap "${SETTINGS[@]}" >../out/stdout 2>../out/stderr \
    </dev/null)
rc=$?
check "status 0 in a read-only directory (got $rc)" test "$rc" -eq 0
# One report per file, in the order of their first lines: a second closes, then a chunk tick,
# then the moving-average tick writes data.txt before estim.txt.
want=""
LOST="its lines are lost until it can be written"
for f in alltrafic.txt zintr.txt data.txt estim.txt; do
    want+="trafcast-replay: cannot write $f: Permission denied; $LOST"$'\n'
done
check "each file reported once on standard error, with the reason" \
    eval '[ "$(cat out/stderr; echo x)" = "${want}x" ]'
check "no file in the directory" test -z "$(ls -A ro)"
check "the console text is the reference's, byte for byte" cmp -s ref.out out/stdout
echo "  $(grep -c 'SMA ' out/stdout) report lines on the console, $(wc -l <ref/alltrafic.txt) seconds lost"

finish
