#!/usr/bin/env bash
# names_test.sh: each name says which part of the program it belongs to. No two source files of
# the program's folders share a name (two methods.h, two history.cpp once stood side by side),
# and no two of them declare a type of the same name at the top of a file (two `direction`, two
# `settings`): a reader who meets a name finds one thing. First the scan is shown a clash.
# Usage: bash tests/docs/names_test.sh BUILD_DIR

# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
SRC=$(cd "$(dirname "$0")/../.." && pwd)
FOLDERS=(accounting capture estimation forecast indicators listeners readers tools)
make_tmpdir names

# clashes ROOT: "NAME: FILE FILE..." for every file name and every top-level type name found in
# more than one file of ROOT's folders. A type at the top of a file is one declared at the start
# of a line (struct, class, enum, enum class, using NAME =); one nested in another or declared
# ahead (struct NAME;) is not.
clashes() {
    local root=$1 f
    (
        cd "$root" || exit 1
        find "${FOLDERS[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null | sort >files
        awk -F/ '{ print "file " $NF, $0 }' files
        while read -r f; do
            grep -oE '^(enum( class)?|struct|class) [a-z_][a-z0-9_]*( [:{]| final|$)|^using [a-z_][a-z0-9_]* =' "$f" |
                awk -v f="$f" '{ n = $2; if ($1 == "enum" && $2 == "class") n = $3; print "type " n, f }'
        done <files
        rm -f files
    ) | sort -u | awk '{ k = $1 " " $2; c[k]++; w[k] = w[k] " " $3 }
        END { for (k in c) if (c[k] > 1) print k ":" w[k] }' | sort
}

echo "== the scan"
mkdir -p fake/estimation fake/forecast
printf 'enum direction : int { upload, download };\n' >fake/estimation/methods.h
printf 'struct direction {\n    int n;\n};\nstruct later;\n' >fake/forecast/methods.h
printf 'struct outer {\n    struct later {};\n};\n' >fake/forecast/other.cpp
check "two methods.h and two directions are clashes, a nested or declared-ahead type none" \
    is "$(clashes fake)" "$(printf '%s\n' 'file methods.h: estimation/methods.h forecast/methods.h' \
        'type direction: estimation/methods.h forecast/methods.h')"

echo "== the program"
found=$(clashes "$SRC")
if [[ -z $found ]]; then
    check_passed "no file name and no top-level type name twice in ${FOLDERS[*]}"
else
    check_failed "no file name and no top-level type name twice in ${FOLDERS[*]}:"
    printf '%s\n' "$found" | sed 's/^/    /'
fi

finish
