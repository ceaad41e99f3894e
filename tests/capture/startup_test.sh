#!/usr/bin/env bash
# Start-up errors of the live monitor, run as the real binary: the exact bytes on standard error,
# nothing on standard output, exit status 1, and no file left in the working directory.
# Usage: startup_test.sh BUILD_DIR
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
bin=$(program trafcast) || exit 1
make_tmpdir startup

# run NAME ARGS...: runs the binary with no standard input; leaves out.txt, err.txt, $status.
run() {
    local name=$1
    shift
    mkdir -p "$TMP/$name"
    (cd "$TMP/$name" && timeout 20 "$bin" "$@" </dev/null >../out.txt 2>../err.txt)
    status=$?
    if [[ -n "$(ls -A "$TMP/$name")" ]]; then
        fail "$name: files were created: $(ls -A "$TMP/$name")"
    fi
    rm -rf "${TMP:?}/$name"
}

# expect_error NAME MESSAGE ARGS...: stderr is exactly MESSAGE, stdout empty, status 1.
expect_error() {
    local name=$1 message=$2
    shift 2
    run "$name" "$@"
    printf '%s' "$message" >want.txt
    if ! cmp -s want.txt err.txt; then
        fail "$name: standard error differs"
        echo "  want: $(od -An -c want.txt | tr -s ' ')"
        echo "  got:  $(od -An -c err.txt | tr -s ' ')"
    fi
    [[ -s out.txt ]] && fail "$name: standard output not empty: $(cat out.txt)"
    [[ $status -eq 1 ]] || fail "$name: status $status, want 1"
}

no_device=$'Nemohu naj\xc3\xadt za\xc5\x99\xc3\xadzen\xc3\xad: \n'
chunk_msg=$'Nelze nastavit zadan\xc3\xbd interval: \n'
k_msg=$'Nelze nastavit zadan\xc3\xbd interval K Stochastick\xc3\xa9ho oscil\xc3\xa1toru: \n'
d_msg=$'Nelze nastavit zadan\xc3\xbd interval D Stochastick\xc3\xa9ho oscil\xc3\xa1toru: \n'

# The same texts as typed, to be sure the escapes above say what the program should write.
[[ "$no_device" == "Nemohu najít zařízení: "$'\n' ]] || fail "test text no_device"
[[ "$k_msg" == "Nelze nastavit zadaný interval K Stochastického oscilátoru: "$'\n' ]] ||
    fail "test text k_msg"

dev=trafcastnodev0  # no such interface; checked below

expect_error "no arguments" "$no_device"
expect_error "five arguments" "$no_device" "$dev" 10 5 3 1
expect_error "seven arguments" "$no_device" "$dev" 10 5 3 1 2 9
expect_error "chunkint 0" "$chunk_msg" "$dev" 0 5 3 1 2
expect_error "chunkint -0" "$chunk_msg" "$dev" -0 5 3 1 2
expect_error "chunkint abc" "$chunk_msg" "$dev" abc 5 3 1 2
expect_error "chunkint 0x10 reads as 0" "$chunk_msg" "$dev" 0x10 5 3 1 2
expect_error "chunkint empty" "$chunk_msg" "$dev" "" 5 3 1 2
expect_error "chunkint and stochint 0" "$chunk_msg" "$dev" 0 5 0 1 2
expect_error "all intervals 0" "$chunk_msg" "$dev" 0 0 0 0 0
expect_error "stochint 0" "$k_msg" "$dev" 10 5 0 1 2
expect_error "stochint x" "$k_msg" "$dev" 10 5 x 1 2
expect_error "stochint and stochintd 0" "$k_msg" "$dev" 10 5 0 0 2
expect_error "stochintd 0" "$d_msg" "$dev" 10 5 3 0 2
expect_error "stochintd -x" "$d_msg" "$dev" 10 5 3 -x 2

# Past the interval checks the capture is opened: on a missing interface that fails with
# "Nelze najít zařízení NAME: <library text>\n". As an ordinary user the library would complain
# about permissions instead, so these need root.
if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: the open-failure checks need root"
    [[ $FAILS -eq 0 ]] && exit 77
    exit 1
fi
if [[ -e /sys/class/net/$dev ]]; then
    echo "SKIP: an interface named $dev exists"
    [[ $FAILS -eq 0 ]] && exit 77
    exit 1
fi

# expect_open_failure NAME ARGS...: one line on stderr with the prefix and a library text.
expect_open_failure() {
    local name=$1 iface=$2
    run "$@"
    local prefix="Nelze najít zařízení $iface: "
    local err
    err=$(cat err.txt)
    if [[ "$err" != "$prefix"?* ]]; then
        fail "$name: standard error does not start with '$prefix' and a text: $err"
    fi
    [[ $(wc -l <err.txt) -eq 1 ]] || fail "$name: standard error is not one line"
    [[ $(tail -c 1 err.txt | od -An -tx1 | tr -d ' ') == 0a ]] ||
        fail "$name: standard error does not end with a newline"
    [[ -s out.txt ]] && fail "$name: standard output not empty: $(cat out.txt)"
    [[ $status -eq 1 ]] || fail "$name: status $status, want 1"
}

expect_open_failure "valid settings" "$dev" 10 5 3 1 2
# atoi rules: leading white space and a sign are skipped, digits read up to the first other
# character; mavgint and bollint are not checked, negative values are accepted.
expect_open_failure "atoi-style settings" "$dev" " 7x" "+2" " -3" "1.5" "0"
expect_open_failure "mavgint 0 and bollint 0" "$dev" 10 0 3 1 0
expect_open_failure "negative settings" "$dev" -10 -5 -3 -1 -2
expect_open_failure "other name" trafcastnodev9 1 1 1 1 1

if [[ $FAILS -ne 0 ]]; then
    echo "$FAILS check(s) failed"
    exit 1
fi
echo "all start-up checks passed"
