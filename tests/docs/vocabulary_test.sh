#!/usr/bin/env bash
# shellcheck disable=SC2016 # check runs single-quoted commands with eval
# vocabulary_test.sh: one vocabulary of options for every program. The table
# (accounting/vocabulary.h, listed by tools/vocabulary) is what each program's --help offers,
# what its manual page describes and, for trafcast, what scripts/run takes a value after; every
# option with a value is taken as --opt=value and as --opt value alike; --help and --version
# behave alike in every program on a standard output that cannot take them.
# Usage: bash tests/docs/vocabulary_test.sh BUILD_DIR

# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
SRC=$(cd "$(dirname "$0")/../.." && pwd)
VOCABULARY=$(program vocabulary) || exit 1
make_tmpdir vocabulary
PROGRAMS=(trafcast trafcast-replay trafcast-report trafcast-plot trafcast-forecast)
"$VOCABULARY" >table.txt || { echo "FAILED: tools/vocabulary"; exit 1; }

# words PROGRAM: its options in the table, one a line, sorted.
words() { awk -v p="$1" '$1 == p { print $2 }' table.txt | sort -u; }
# offered PROGRAM: the options its --help lists on its option lines (those that begin, after
# blanks, with a dash), "--" (the end of the options) left out.
offered() {
    "$(program "$1")" --help 2>/dev/null | grep -E '^[[:space:]]+-' |
        grep -oE '(^|[][[:space:],(|])--?[a-z][a-z0-9-]*' | grep -oE -- '--?[a-z][a-z0-9-]*' | sort -u
}
# differ A B: "only in the table: ... / only in the text: ..." when the lists differ.
# shellcheck disable=SC2317 # run through check
differ() {
    local a b
    a=$(comm -23 <(echo "$1") <(echo "$2") | tr '\n' ' ')
    b=$(comm -13 <(echo "$1") <(echo "$2") | tr '\n' ' ')
    [[ -z $a && -z $b ]] && return 0
    echo "    only in the table: ${a:-none}; only in the other: ${b:-none}"
    return 1
}

echo "== the table, each program's help and manual page"
check "premise: the table lists every program (${#PROGRAMS[@]})" \
    test "$(cut -d ' ' -f 1 table.txt | sort -u | wc -l)" -eq "${#PROGRAMS[@]}"
for p in "${PROGRAMS[@]}"; do
    check "$p --help offers exactly its words of the table" differ "$(words "$p")" "$(offered "$p")"
    missing=""
    while read -r w; do
        # groff writes a dash as \-
        grep -qF -- "${w//-/\\-}" "$SRC/docs/$p.1" || missing+=" $w"
    done < <(words "$p")
    check "man $p describes each of its words${missing:+ (not:$missing)}" test -z "$missing"
done

echo "== scripts/run"
run_list=$(sed -n '/^value_options=(/,/)/p' "$SRC/scripts/run" | tr -d '()' | sed 's/value_options=//' |
    tr -s ' \n' '\n' | grep . | sort -u)
want=$(awk '$1 == "trafcast" && $3 != "-" { print $2 }' table.txt | sort -u)
check "scripts/run's options with a value are trafcast's in the table" differ "$want" "$run_list"

echo "== --opt=value and --opt value"
# A value of each kind, as the table names it; the command lines lack what else they need, so
# each ends in an error, which must be the same both ways (and no "unknown option").
sample() {
    case $1 in
    SIZE) echo 1.5M ;;
    MAC) echo 02:00:00:00:00:01 ;;
    FILE | DIR | NAME | TEXT) echo nothing-here ;;
    EPOCH) echo 1700000000 ;;
    PERCENT) echo 90 ;;
    sum\|up\|down) echo up ;;
    *) echo 5 ;;
    esac
}
while read -r p w value; do
    [[ $value == - ]] && continue
    v=$(sample "$value")
    bin=$(program "$p") || exit 1
    (timeout 20 "$bin" "$w=$v" >joined.out 2>joined.err </dev/null; echo "status $?" >>joined.out)
    (timeout 20 "$bin" "$w" "$v" >apart.out 2>apart.err </dev/null; echo "status $?" >>apart.out)
    if cmp -s joined.out apart.out && cmp -s joined.err apart.err && ! grep -q 'unknown option' joined.err; then
        check_passed "$p $w=$v as $w $v"
    else
        check_failed "$p $w=$v as $w $v"
        sed 's/^/    =: /' joined.err | head -n 3
        sed 's/^/    _: /' apart.err | head -n 3
    fi
done <table.txt

echo "== --help and --version on a standard output that cannot take them"
for p in "${PROGRAMS[@]}"; do
    bin=$(program "$p") || exit 1
    expect_unwritable "$p --help" "$p: cannot write the help text" "$bin" --help
    expect_unwritable "$p --version" "$p: cannot write the version" "$bin" --version
    check "$p --help and --version written, status 0" eval \
        '"$bin" --help >/dev/null 2>&1 && [[ $("$bin" --version) == "$p "[0-9]* ]]'
done

finish
