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
usage="usage: trafcast [--mac MAC] [--ipv6] [--metrics FILE.prom] [--history FILE] IFACE chunkint mavgint stochint stochintd bollint"
# A wrong number of arguments: the Czech line as it always was, then the usage in English.
wrong_count=$no_device$usage$'\n'

expect_error "no arguments" "$wrong_count"
expect_error "the interface alone" "$wrong_count" "$dev"
expect_error "five arguments" "$wrong_count" "$dev" 10 5 3 1
expect_error "seven arguments" "$wrong_count" "$dev" 10 5 3 1 2 9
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

# Command lines that do not start with an option keep the six-argument form byte for byte,
# whatever their later arguments look like.
expect_error "an option after the interface is an argument" "$wrong_count" "$dev" --mac 0a:bb:cc:dd:ee:ff 10 5 3 1 2
expect_error "--help after the interface is an argument" "$wrong_count" "$dev" --help
expect_error "a lone - is no option" "$wrong_count" - 10 5 3

echo "options"
mac_msg="malformed MAC address (expected xx:xx:xx:xx:xx:xx)"
# A refused --mac value: one line naming it, nothing else. The value is shown between quotes.
while IFS='|' read -r name value; do
    expect_error "--mac $name" "trafcast: $mac_msg '$value'"$'\n' --mac "$value" "$dev" 10 5 3 1 2
done <<'EOF'
empty|
five bytes|d8:5d:4c:f7:02
seven bytes|d8:5d:4c:f7:02:fe:01
a pair of three digits|d8:5d:4c:f7:02:fe0
a trailing colon|d8:5d:4c:f7:02:fe:
dashes|d8-5d-4c-f7-02-fe
no separators|d85d4cf702fe
a digit g|d8:5d:4c:f7:02:fg
a digit G|D8:5D:4C:F7:02:FG
a single digit pair|d8:5d:4c:f7:2:fe
a leading space| d8:5d:4c:f7:02:fe
a trailing space|d8:5d:4c:f7:02:fe 
EOF
expect_error "--mac=VALUE refused alike" "trafcast: $mac_msg 'zz'"$'\n' --mac=zz "$dev" 10 5 3 1 2
# Wrong command lines in the option form: the reason, then the usage line.
expect_error "--mac without a value" "trafcast: missing value after '--mac'"$'\n'"$usage"$'\n' --mac
expect_error "--macs is an unknown option, not a malformed address" \
    "trafcast: unknown option '--macs'"$'\n'"$usage"$'\n' --macs 0a:bb:cc:dd:ee:ff "$dev" 10 5 3 1 2
expect_error "an unknown option" "trafcast: unknown option '-x'"$'\n'"$usage"$'\n' -x "$dev" 10 5 3 1 2
expect_error "options, then five arguments" \
    "trafcast: expected IFACE and five settings"$'\n'"$usage"$'\n' --mac 0a:bb:cc:dd:ee:ff "$dev" 10 5 3 1
expect_error "options, then seven arguments" \
    "trafcast: expected IFACE and five settings"$'\n'"$usage"$'\n' -- "$dev" 10 5 3 1 2 9
# --stations takes the interface alone; --seconds only with it, a whole number from 1 to 86400.
seconds_msg="the seconds must be a whole number from 1 to 86400"
expect_error "--stations with settings" "trafcast: --stations takes only IFACE"$'\n'"$usage"$'\n' \
    --stations "$dev" 10 5 3 1 2
expect_error "--stations without the interface" "trafcast: --stations takes only IFACE"$'\n'"$usage"$'\n' --stations
expect_error "--stations with --metrics" "trafcast: --stations takes only IFACE"$'\n'"$usage"$'\n' \
    --metrics m.prom --stations "$dev"
expect_error "--seconds without --stations" "trafcast: --seconds goes with --stations"$'\n'"$usage"$'\n' \
    --seconds 5 "$dev" 10 5 3 1 2
while IFS='|' read -r name value; do
    expect_error "--seconds $name" "trafcast: $seconds_msg '$value'"$'\n' --stations --seconds "$value" "$dev"
done <<'EOF'
0|0
negative|-3
too many|86401
not a number|ten
trailing text|5s
empty|
EOF
expect_error "a history option without --history" \
    "trafcast: --history is missing for '--save-interval'"$'\n'"$usage"$'\n' --save-interval 60 "$dev" 10 5 3 1 2
expect_error "a refused save interval" \
    "trafcast: the save interval is a whole number of seconds from 1 to 86400 '0'"$'\n' \
    --history h.txt --save-interval 0 "$dev" 10 5 3 1 2
# With options the settings are checked as always, with the same messages.
expect_error "--mac, then chunkint 0" "$chunk_msg" --mac 0A:BB:CC:DD:EE:FF "$dev" 0 5 3 1 2
expect_error "--, then stochintd 0" "$d_msg" -- "$dev" 10 5 3 0 2

# expect_text NAME ARGS...: status 0, nothing on standard error, standard output in out.txt.
expect_text() {
    local name=$1
    shift
    run "$name" "$@"
    [[ $status -eq 0 ]] || fail "$name: status $status, want 0"
    [[ -s err.txt ]] && fail "$name: standard error not empty: $(cat err.txt)"
    [[ -s out.txt ]] || fail "$name: nothing on standard output"
}
expect_text "--help" --help
cp out.txt help.txt
[[ $(head -n 1 help.txt) == "$usage" ]] || fail "--help: the first line is not the usage line"
for word in IFACE chunkint mavgint stochint stochintd bollint seconds chunks "--mac MAC" \
    --version alltrafic.txt zintr.txt data.txt estim.txt CAP_NET_RAW root "Exit status" \
    SIGTERM; do
    grep -q -- "$word" help.txt || fail "--help does not mention '$word'"
done
expect_text "-h" -h
cmp -s out.txt help.txt || fail "-h differs from --help"
expect_text "--help wins over the arguments after it" --help "$dev" 10 5 3 1 2
cmp -s out.txt help.txt || fail "--help with arguments differs from --help"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
expect_text "--version" --version
[[ $(cat out.txt) == "trafcast $version" ]] || fail "--version: '$(cat out.txt)', want 'trafcast $version'"

echo "the privilege hint"
# Opening a capture without root or CAP_NET_RAW fails for want of privilege: the Czech line,
# then one English line that says what is needed. As root the test runs a copy of the program
# as nobody, from a directory nobody can read.
hint="trafcast: capturing needs root or the capability CAP_NET_RAW (sudo setcap cap_net_raw=ep PATH-OF-TRAFCAST)"
as_user=()
unpriv=$bin
if [[ -x $BUILD/emulate ]]; then
    # A cross build under qemu-user: the capture fails on an ioctl qemu does not emulate before
    # privilege comes into it.
    echo "SKIP: under qemu-user no capture opens, whatever the privilege"
    unpriv=""
elif [[ $(id -u) -eq 0 ]]; then
    if command -v setpriv >/dev/null 2>&1; then
        mkdir -m 755 "$TMP/nobody"
        cp "$bin" "$TMP/nobody/trafcast"
        chmod 755 "$TMP" "$TMP/nobody/trafcast"
        unpriv=$TMP/nobody/trafcast
        as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all)
    else
        echo "SKIP: no setpriv to run the privilege check as another user"
        unpriv=""
    fi
fi
if [[ -n $unpriv ]]; then
    for args in "lo 10 5 3 1 2" "--mac 0a:bb:cc:dd:ee:ff lo 10 5 3 1 2"; do
        # shellcheck disable=SC2086 # the arguments split on purpose
        (cd "$TMP/nobody" 2>/dev/null || cd /; timeout 20 "${as_user[@]}" "$unpriv" $args \
            </dev/null >"$TMP/out.txt" 2>"$TMP/err.txt")
        status=$?
        [[ $status -eq 1 ]] || fail "unprivileged '$args': status $status, want 1"
        [[ $(wc -l <err.txt) -eq 2 ]] || fail "unprivileged '$args': not two lines: $(cat err.txt)"
        [[ $(head -n 1 err.txt) == "Nelze najít zařízení lo: "?* ]] ||
            fail "unprivileged '$args': the first line is not the Czech open failure: $(head -n 1 err.txt)"
        [[ $(sed -n 2p err.txt) == "$hint" ]] ||
            fail "unprivileged '$args': the second line is not the hint: $(sed -n 2p err.txt)"
        [[ -s out.txt ]] && fail "unprivileged '$args': standard output not empty"
    done
fi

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

# The classifier reads Ethernet frames: "any" (Linux cooked capture) is refused at start-up
# with one line, in either form of the command line and with --stations. Opening "any" needs
# the privilege to capture, and qemu-user opens no capture at all.
link_rows=("any 10 5 3 2 4" "--ipv6 any 10 5 3 2 4" "--stations any")
if [[ -x $BUILD/emulate || $(id -u) -ne 0 ]]; then
    echo "SKIP: the link type rows need a capture that opens (root, not under qemu-user)"
    link_rows=()
fi
for args in "${link_rows[@]}"; do
    # shellcheck disable=SC2086 # the arguments split on purpose
    run "link type: $args" $args
    [[ $status -eq 1 ]] || fail "link type '$args': status $status, want 1"
    [[ $(wc -l <err.txt) -eq 1 ]] || fail "link type '$args': not one line: $(cat err.txt)"
    grep -qx "trafcast: any: link type LINUX_SLL2* (.*) is not Ethernet" err.txt ||
        fail "link type '$args': $(cat err.txt)"
    [[ -s out.txt ]] && fail "link type '$args': standard output not empty"
done

# --help and --version of both front ends on a standard output that cannot take them: status 1
# and one line, a closed standard output too (tests/docs/vocabulary_test.sh holds every program
# to the same).
replay_bin=$(program trafcast-replay) || exit 1
for prog in "$bin" "$replay_bin"; do
    name=$(basename "$prog")
    for row in "--help|the help text" "--version|the version"; do
        opt=${row%%|*} what=${row#*|}
        for how in /dev/full "a file size limit"; do
            if [[ $how == /dev/full ]]; then
                [[ -w /dev/full ]] || continue
                "$prog" "$opt" >/dev/full 2>err.txt
                status=$?
            else
                (ulimit -f 0 && exec "$prog" "$opt" >limited.txt) 2>&1 | cat >err.txt
                status=${PIPESTATUS[0]}
            fi
            [[ $status -eq 1 ]] || fail "$name $opt, $how: exit status $status, want 1"
            [[ $(cat err.txt) == "$name: cannot write $what" ]] ||
                fail "$name $opt, $how: stderr: $(cat err.txt)"
        done
        "$prog" "$opt" >&- 2>err.txt
        status=$?
        [[ $status -eq 1 && $(cat err.txt) == "$name: cannot write $what" ]] ||
            fail "$name $opt, closed: status $status, stderr: $(cat err.txt)"
    done
done

finish
