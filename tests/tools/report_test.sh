#!/usr/bin/env bash
# trafcast-report as a program: the table on standard output, the note about skipped lines on
# standard error, and the errors (missing file, run out of range, bad arguments): one line on
# standard error, exit status 1, nothing on standard output.
# Usage: report_test.sh BUILD_DIR
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
bin=$(program trafcast-report) || exit 1
make_tmpdir report

# Two runs: one of three ticks (one covered), then one of four (two covered). Upload errors of
# the third and fourth ticks of run 2: 10 and 30 (median 20, mean 20); the SMAs 1000 1000 800
# 1250 give the naive errors |1000-800|*100/800 = 25 and |1000-1250|*100/1250 = 20.
mkdir d
cat >d/estim.txt <<'EOF'
50 900 300 900 300 100 100 900 300 100 100 900 300 100 100 900 300 100 100
60 950 320 1000 340 100 100 990 330 100 100 980 330 100 100 990 335 100 100
70 960 330 970 330 5 3 960 330 6 2 960 330 7 1 965 330 8 0
this line is torn
50 1000 400 1000 400 100 100 1000 400 100 100 1000 400 100 100 1000 400 100 100
60 1000 410 1010 420 100 100 1000 410 100 100 1000 410 100 100 1005 415 100 100
70 800 0 790 0 10 inf 800 0 2 inf 800 0 3 nan 795 0 4 inf
80 1250 500 1260 510 30 nan 1250 500 4 nan 1250 500 5 20 1255 505 6 nan
EOF

"$bin" d >out.txt 2>err.txt || fail "report of the last run: exit $?"
[[ $(cat err.txt) == "trafcast-report: note: skipped 1 malformed line of estim.txt" ]] ||
    fail "note: $(cat err.txt)"
[[ $(head -n 1 out.txt) == "run 2 of 2: 4 ticks, offsets 50 to 80" ]] ||
    fail "header: $(head -n 1 out.txt)"
row() { awk -v d="$1" -v m="$2" '$1 == d && $2 == m { $1 = $2 = ""; print substr($0, 3) }' out.txt; }
check_row() {
    local got
    got=$(row "$1" "$2" | tr -s ' ')
    [[ $got == "$3" ]] || fail "$1 $2: '$got', want '$3'"
}
check_row upload extrapolation "2 20 20 0 0"
check_row upload naive "2 22.5 22.5 0 0"
check_row download extrapolation "0 - - 1 1"
check_row download volatility "1 20 20 0 1"
# download naive: 400 against 0 is inf, 410 against 500 is 18
check_row download naive "1 18 18 1 0"
(($(wc -l <out.txt) == 13)) || fail "want 13 lines, got $(wc -l <out.txt)"

"$bin" --run 1 d >out.txt 2>/dev/null || fail "report of run 1"
[[ $(head -n 1 out.txt) == "run 1 of 2: 3 ticks, offsets 50 to 70" ]] ||
    fail "run 1 header: $(head -n 1 out.txt)"
check_row upload final "1 8 8 0 0"

# The current directory by default.
(cd d && "$bin" >../out.txt 2>/dev/null) || fail "report in the current directory"
[[ $(head -n 1 out.txt) == "run 2 of 2: 4 ticks, offsets 50 to 80" ]] ||
    fail "default directory: $(head -n 1 out.txt)"

expect_one_line_error "run out of range" "no run 3" "$bin" d --run 3
expect_one_line_error "run 0" "bad run number" "$bin" d --run 0
expect_one_line_error "run not a number" "bad run number" "$bin" d --run 2x
expect_one_line_error "run without a number" "--run" "$bin" d --run
expect_one_line_error "unknown option" "--verbose" "$bin" d --verbose
expect_one_line_error "two directories" "more than one" "$bin" d d
mkdir nofile
expect_one_line_error "estim.txt missing" "nofile/estim.txt" "$bin" nofile
mkdir empty
: >empty/estim.txt
expect_one_line_error "no run" "no run" "$bin" empty

finish_failures
