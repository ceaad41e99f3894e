#!/usr/bin/env bash
# docs_test.sh: the shell commands that README.md and docs/guide.md show in ```sh blocks, run as
# a reader would run them, in order, in a scratch directory with the build's programs on the PATH
# and a capture file lan.pcap beside it. A block that needs what a test cannot have here (a real
# interface, root, installing on this machine) is marked by the comment line
# "<!-- docs test: skip, REASON -->" just before it, which the rendered page does not show; such
# a block is still checked to be valid shell. Every mark must stand before a block.
# Usage: bash tests/docs/docs_test.sh BUILD_DIR
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
SRC=$(cd "$(dirname "$0")/../.." && pwd)
GENCAP=$(program gencap) || exit 1
REPLAY=$(program trafcast-replay) || exit 1
REPORT=$(program trafcast-report) || exit 1
make_tmpdir docs
bin=$TMP/bin
mkdir -p "$bin"
for prog in "$REPLAY" "$REPORT" "$(program trafcast-plot)" "$(program trafcast)"; do
    ln -s "$prog" "$bin/"
done

# Splits FILE into its sh blocks: TMP/blocks/NAME.N.sh, and beside each NAME.N.skip holding
# the reason when it is marked, NAME.N.line the line its fence opens on.
extract() {
    local name=$1
    awk -v out="$TMP/blocks/$name" '
        /^<!-- docs test: skip, .* -->$/ {
            reason = $0; sub(/^<!-- docs test: skip, /, "", reason); sub(/ -->$/, "", reason)
            marked = NR; next
        }
        /^```sh$/ && !inside {
            inside = 1; n++
            file = out "." n ".sh"; printf "" > file
            print NR > (out "." n ".line")
            if (marked == NR - 1) print reason > (out "." n ".skip")
            else if (marked) { print "mark at line " marked " stands before no block"; bad = 1 }
            marked = 0; next
        }
        /^```$/ && inside { inside = 0; next }
        inside { print > file }
        END { exit bad }' "$SRC/$2"
}
mkdir -p "$TMP/blocks"
for doc in README.md:readme docs/guide.md:guide; do
    check "${doc%%:*}: every skip mark stands just before a block" extract "${doc##*:}" "${doc%%:*}"
done

for page in "$SRC"/docs/*.1; do
    page=$(basename "$page" .1)
    check "README.md and the guide list the manual page $page" \
        eval 'grep -qF "\`man $page\`" "$SRC/README.md" && grep -qF "\`man $page\`" "$SRC/docs/guide.md"'
done

# The reader's directory: the build's programs first on the PATH, and a capture to replay.
work=$TMP/work
mkdir -p "$work"
"$GENCAP" --seed 5 --seconds 180 --rate 30 "$work/lan.pcap" || fail "gencap"
ran=0
for doc in readme guide; do
    n=1
    while [ -f "$TMP/blocks/$doc.$n.sh" ]; do
        block=$TMP/blocks/$doc.$n.sh
        where="$doc block at line $(cat "$TMP/blocks/$doc.$n.line")"
        check "$where is valid shell" bash -n "$block"
        if [ -f "$TMP/blocks/$doc.$n.skip" ]; then
            echo "  skip $where: $(cat "$TMP/blocks/$doc.$n.skip")"
        else
            # Each block in a shell of its own, started where the previous one left off.
            check "$where runs: $(head -n 1 "$block")" eval \
                '(cd "$work" && PATH=$bin:$PATH bash -e "$block" >"$block.out" 2>&1) ||
                 { sed "s/^/    | /" "$block.out"; false; }'
            ran=$((ran + 1))
        fi
        n=$((n + 1))
    done
done
check "some blocks ran ($ran)" test "$ran" -ge 2
# What the replay block and the readers' block leave.
check "the replay block wrote the four files in run/" eval \
    'for f in alltrafic.txt zintr.txt data.txt estim.txt; do [ -s "$work/run/$f" ] || exit 1; done'
if command -v gnuplot >/dev/null 2>&1; then
    check "the plot block drew dashboard.png" eval \
        '[ "$(head -c 4 "$work/dashboard.png" | od -An -tx1 | tr -d " ")" = 89504e47 ]'
fi
finish
