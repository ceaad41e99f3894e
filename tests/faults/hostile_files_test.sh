#!/usr/bin/env bash
# shellcheck shell=bash disable=SC2016,SC2034,SC2317 # check runs the helpers and quoted commands
# hostile_files_test.sh: trafcast-replay where something other than a regular file stands under
# the name of one of its four files, for each of the four names: a symbolic link to a file, a
# dangling link, a FIFO without and with a reader, a device node, a directory, a read-only file.
# Nothing is written to or through it, nothing blocks, nothing replaces it; one line on standard
# error names the file and the reason; the other three files and the console are those of a
# clean run, byte for byte, and the status is 0.
# Usage: bash tests/faults/hostile_files_test.sh BUILD_DIR

# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
REPLAY=$(program trafcast-replay) || exit 1
GENCAP=$(program gencap) || exit 1
command -v timeout >/dev/null 2>&1 || skip "timeout (coreutils) is not installed"
command -v mkfifo >/dev/null 2>&1 || skip "mkfifo is not installed"

ROOT=0
[ "$(id -u)" -eq 0 ] && ROOT=1
# Root writes a read-only file regardless of its mode, so that row runs as the user nobody.
AS_NOBODY=()
if [ "$ROOT" -eq 1 ]; then
    command -v setpriv >/dev/null 2>&1 || skip "setpriv (util-linux) is missing"
    AS_NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all)
fi

make_tmpdir hostile
chmod 0755 "$TMP"
FILES=(alltrafic.txt zintr.txt data.txt estim.txt)
SETTINGS=(2 3 2 2 3)
"$GENCAP" --seed 11 --seconds 90 --rate 30 cap.pcap || { echo "FAILED: gencap"; exit 1; }
chmod 0644 cap.pcap

mkdir ref
(cd ref && timeout 60 "$REPLAY" ../cap.pcap "${SETTINGS[@]}" >out 2>err </dev/null)
echo "clean run: status $?, $(wc -l <ref/out) console lines"
for f in "${FILES[@]}"; do
    check "the clean run wrote $f" test -s "ref/$f"
done
check "the clean run wrote nothing on standard error" test ! -s ref/err

# What the row leaves under the name, and the inode data that must not change.
describe() { stat -c '%F %i %t:%T %s %a %Y' "$1" 2>/dev/null; }

PRECIOUS="a line that belongs to someone else"
LOST="its lines are lost until it can be written"
READER_PID=""

# make_target ROW NAME: puts the row's object in place of NAME in the working directory.
make_target() {
    local row=$1 name=$2
    case $row in
    symlink_to_file)
        echo "$PRECIOUS" >target.txt
        chmod 0666 target.txt
        ln -s target.txt "$name"
        ;;
    dangling_symlink) ln -s missing.txt "$name" ;;
    fifo) mkfifo -m 0666 "$name" ;;
    fifo_with_reader)
        mkfifo -m 0666 "$name"
        # The reader waits in open() until a writer comes, and counts as a reader meanwhile.
        timeout 60 cat "$name" >../reader.out &
        READER_PID=$!
        ;;
    device) mknod -m 0666 "$name" c 1 3 ;;
    directory) mkdir "$name" ;;
    read_only_file)
        echo "$PRECIOUS" >"$name"
        chmod 0444 "$name"
        ;;
    esac
}

# left_alone ROW NAME: what the row's object must still be.
left_alone() {
    local row=$1 name=$2
    case $row in
    symlink_to_file)
        [ "$(readlink "$name")" = target.txt ] && [ "$(cat target.txt)" = "$PRECIOUS" ] ;;
    dangling_symlink) [ "$(readlink "$name")" = missing.txt ] && [ ! -e missing.txt ] ;;
    fifo) [ -p "$name" ] ;;
    fifo_with_reader)
        [ -p "$name" ] || return 1
        # Let the reader see the end: it must have received nothing.
        timeout 10 sh -c ': >"$1"' sh "$name"
        wait "$READER_PID"
        [ ! -s ../reader.out ] ;;
    device) [ -c "$name" ] && [ "$(stat -c '%t:%T' "$name")" = 1:3 ] ;;
    directory) [ -d "$name" ] && [ -z "$(ls -A "$name")" ] ;;
    read_only_file) [ "$(cat "$name")" = "$PRECIOUS" ] ;;
    esac
}

reason_of() {
    case $1 in
    symlink_to_file | dangling_symlink) echo "Is a symbolic link" ;;
    fifo | fifo_with_reader) echo "Is a named pipe" ;;
    device) echo "Is a device" ;;
    directory) echo "Is a directory" ;;
    read_only_file) echo "Permission denied" ;;
    esac
}

# same_as_clean NAME: the console and every file but NAME are the clean run's.
same_as_clean() {
    local name=$1 f
    cmp -s out ../ref/out || { echo "    the console differs"; return 1; }
    for f in "${FILES[@]}"; do
        [ "$f" = "$name" ] && continue
        cmp -s "$f" "../ref/$f" || { echo "    $f differs"; return 1; }
    done
}

ROWS=(symlink_to_file dangling_symlink fifo fifo_with_reader device directory read_only_file)
for name in "${FILES[@]}"; do
    for row in "${ROWS[@]}"; do
        echo "$name as a $row"
        if [ "$row" = device ] && [ "$ROOT" -eq 0 ]; then
            echo "  (skipped: mknod needs root)"
            continue
        fi
        dir=$TMP/$name.$row
        mkdir "$dir"
        chmod 0777 "$dir"
        cd "$dir" || exit 1
        rm -f ../reader.out
        make_target "$row" "$name"
        before=$(describe "$name")
        as=()
        [ "$row" = read_only_file ] && as=("${AS_NOBODY[@]}")
        timeout 60 "${as[@]}" "$REPLAY" ../cap.pcap "${SETTINGS[@]}" >out 2>err </dev/null
        rc=$?
        check "status 0, nothing blocked (got $rc)" test "$rc" -eq 0
        want="trafcast-replay: cannot write $name: $(reason_of "$row"); $LOST"
        if [ "$(cat err)" = "$want" ]; then
            check_passed "one line on standard error: $(reason_of "$row")"
        else
            check_failed "one line on standard error: $want"
            sed 's/^/    got: /' err
        fi
        check "the console and the other three files are the clean run's" same_as_clean "$name"
        check "the $row is left as it was, nothing written through it" eval \
            '[ "$(describe "$name")" = "$before" ] && left_alone "$row" "$name"'
        cd "$TMP" || exit 1
    done
done

finish
