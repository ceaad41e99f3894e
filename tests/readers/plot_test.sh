#!/usr/bin/env bash
# trafcast-plot on a directory of two runs: the dashboard is a real PNG of a sensible size, the
# run can be chosen, the temporary directory goes away, and every error is one line on standard
# error with exit status 1. The directory name carries quotes, spaces and $(...), which must
# reach neither gnuplot's script nor a shell.
# Usage: plot_test.sh BUILD_DIR
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
bin=$(program trafcast-plot) || exit 1
command -v gnuplot >/dev/null || skip "gnuplot is not installed (scripts/deps installs gnuplot-nox)"

make_tmpdir plot
mkdir tmp
export TMPDIR=$TMP/tmp

# The first 24 bytes of a PNG: signature, IHDR length and type, width and height (big-endian).
png_dims() {
    local hex
    hex=$(od -An -tx1 -N24 "$1" | tr -d ' \n')
    if [[ ${hex:0:16} != 89504e470d0a1a0a || ${hex:24:8} != 49484452 ]]; then
        echo "not-a-png"
        return
    fi
    echo "$((16#${hex:32:8})) $((16#${hex:40:8}))"
}

# check_png FILE: a PNG of at least 800 x 600 and above 5000 bytes.
check_png() {
    local file=$1 dims size
    if [[ ! -f "$file" ]]; then
        fail "no image $file"
        return
    fi
    dims=$(png_dims "$file")
    size=$(stat -c %s "$file")
    if [[ $dims == not-a-png ]]; then
        fail "$file is not a PNG"
        return
    fi
    read -r w h <<<"$dims"
    ((w >= 800 && h >= 600)) || fail "$file is only ${w}x${h}"
    ((size > 5000)) || fail "$file is only $size bytes"
}

dir="$TMP/run dir \"q\" 'a' \$(touch pwned) ;x"
mkdir "$dir"
# Run 1: chunkint 10, 30 seconds, ticks at 20 and 30 (fewer than three: no errors to draw).
# Run 2: seconds 0 to 69, ticks at 30 to 70.
{
    for s in $(seq 0 29); do echo "$s $((2000 + s * 10)) $((500 + s))"; done
    for s in $(seq 0 69); do echo "$s $((3000 + (s % 7) * 100)) $((800 + (s % 5) * 40))"; done
} >"$dir/alltrafic.txt"
cat >"$dir/zintr.txt" <<'EOF'
10 510 2050
20 520 2150
30 525 2250
10 880 3300
20 840 3200
30 860 3350
40 850 3250
50 870 3300
60 860 3280
70 845 3310
EOF
cat >"$dir/data.txt" <<'EOF'
20 50 50 0 0 515 2100 515 2100 5 50 520 2150 510 2050
30 80 90 50 50 522 2200 520 2180 3 50 525 2250 519 2150
30 50 50 0 0 860 3283 860 3283 16 62 876 3345 844 3221
40 20 40 50 50 850 3266 852 3270 8 60 858 3326 842 3206
50 90 70 60 60 860 3283 858 3280 10 25 870 3308 850 3258
60 60 50 60 60 860 3276 859 3278 9 30 869 3306 851 3246
70 40 60 60 60 858 3296 858 3290 11 35 869 3331 847 3261
EOF
cat >"$dir/estim.txt" <<'EOF'
20 515 2100 515 2100 100 100 515 2100 100 100 515 2100 100 100 515 2100 100 100
30 522 2200 529 2300 100 100 529 2300 100 100 528 2298 100 100 528 2299 100 100
30 860 3283 860 3283 100 100 860 3283 100 100 860 3283 100 100 860 3283 100 100
40 850 3266 840 3249 100 100 845 3266 100 100 844 3266 100 100 842 3257 100 100
50 860 3283 870 3300 0 1.17576 855 3283 0 0 854 3283 0 0 857 3291 0.348837 0.243679
60 860 3276 870 3269 1.16279 0.824176 860 3276 1.74419 0.305250 860 3276 1.86047 0.30525 865 3272 2.09302 0.457875
70 858 3296 856 3317 1.39860 0.151699 858 3296 0.233100 0.394417 858 3296 0.233100 0.394417 857 3306 0.116550 0.0303398
EOF

# The last run, by default into DIR/trafcast.png.
"$bin" "$dir" >out.txt 2>err.txt
status=$?
((status == 0)) || fail "plot of the last run: exit $status: $(cat err.txt)"
[[ -s err.txt ]] && fail "plot of the last run: unexpected messages: $(cat err.txt)"
check_png "$dir/trafcast.png"

# Run 1 into a named file, replacing one that is there.
echo "old" >"$TMP/first run.png"
"$bin" --run 1 "$dir" -o "$TMP/first run.png" >out.txt 2>err.txt ||
    fail "plot of run 1: $(cat err.txt)"
check_png "$TMP/first run.png"
cmp -s "$dir/trafcast.png" "$TMP/first run.png" && fail "runs 1 and 2 gave the same image"

[[ -e pwned || -e "$dir/pwned" ]] && fail "the directory name was run as a command"
leftovers=$(find "$TMP" -name '*.png.*'; ls -A "$TMP/tmp")
[[ -n "$leftovers" ]] && fail "left behind: $leftovers"

# Errors.
expect_one_line_error "run out of range" "run 3" "$bin" "$dir" --run 3
expect_one_line_error "run 0" "run" "$bin" "$dir" --run 0
expect_one_line_error "unknown option" "--colour" "$bin" "$dir" --colour
expect_one_line_error "output directory missing" "nowhere" "$bin" "$dir" -o "$TMP/nowhere/x.png"
mkdir partial
cp "$dir/alltrafic.txt" "$dir/zintr.txt" "$dir/data.txt" partial/
expect_one_line_error "estim.txt missing" "estim.txt" "$bin" partial
mkdir empty
touch empty/alltrafic.txt empty/zintr.txt empty/data.txt empty/estim.txt
expect_one_line_error "no data" "no data" "$bin" empty
[[ -e empty/trafcast.png ]] && fail "an image was written without data"
expect_one_line_error "gnuplot missing" "gnuplot" env PATH="$TMP/no-such-dir" "$bin" "$dir" -o "$TMP/none.png"
[[ -e "$TMP/none.png" ]] && fail "an image was written without gnuplot"
[[ -n "$(ls -A "$TMP/tmp")" ]] && fail "temporary files left: $(ls -A "$TMP/tmp")"

# Estimates from the int limits and errors far above the rest: gnuplot takes the ranges and
# the notes the script gives those panels.
mkdir "$TMP/limits"
awk 'BEGIN { for (i = 1; i <= 60; i++) {
    v = i == 20 ? 1073741823 : 500; e = i == 40 ? 5000000 : 10
    printf "%d 500 400 500 400 %s 10 500 400 10 10 %d 400 10 10 %d 400 %s 10\n", i * 10, e, v,
        i == 20 ? 536871161 : 500, e } }' >"$TMP/limits/estim.txt"
awk 'BEGIN { for (s = 0; s < 600; s++) print s, 400, 500 }' >"$TMP/limits/alltrafic.txt"
touch "$TMP/limits/zintr.txt" "$TMP/limits/data.txt"
"$bin" "$TMP/limits" -o "$TMP/limits.png" 2>"$TMP/err.txt" || fail "limits: $(cat "$TMP/err.txt")"
grep -q 'gnuplot' "$TMP/err.txt" && fail "limits: gnuplot said: $(cat "$TMP/err.txt")"
check_png "$TMP/limits.png"

finish
