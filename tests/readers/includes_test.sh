#!/usr/bin/env bash
# shellcheck disable=SC2016 # check runs the single-quoted commands with eval
# includes_test.sh: the readers stand apart from the analysis, as HACKING.md says. Every file of
# readers/, and every project header it reaches through its includes, is one of readers/, the
# method table (estimation/methods.h), the output helpers (accounting/output.h and the numeric
# helpers under it) or the forecast room (forecast/); readers/CMakeLists.txt links neither the
# analysis core nor libpcap. First the walk is shown an include it must refuse.
# Usage: bash tests/readers/includes_test.sh BUILD_DIR

# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
TOP=$(cd "$(dirname "$0")/../.." && pwd)
make_tmpdir includes

allowed() {
    case $1 in
    readers/* | forecast/* | estimation/methods.h | accounting/output.h | accounting/numeric.h | \
        accounting/vocabulary.h) return 0 ;;
    esac
    return 1
}

# reached ROOT FILE...: every project header the files reach, one a line as "FILE: HEADER" for
# the file that names it (project headers are quoted and named from the top of ROOT).
reached() {
    local root=$1 file header
    shift
    local -a queue=("$@")
    local -A seen=()
    while [ ${#queue[@]} -gt 0 ]; do
        file=${queue[0]}
        queue=("${queue[@]:1}")
        [ -f "$root/$file" ] || continue
        while read -r header; do
            echo "$file: $header"
            [ -n "${seen[$header]:-}" ] && continue
            seen[$header]=1
            queue+=("$header")
        done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$root/$file")
    done
}

# refused ROOT FILE...: the lines of reached whose header is not allowed.
refused() {
    reached "$@" | while read -r from header; do
        allowed "$header" || echo "$from $header"
    done
}

echo "== the walk"
mkdir -p fake/readers fake/forecast fake/accounting
printf '#include "forecast/forecast.h"\n#include <vector>\n' >fake/readers/a.cpp
printf '#include "accounting/series.h"\n' >fake/forecast/forecast.h
printf '// nothing\n' >fake/accounting/series.h
check "a header of the analysis reached through the forecast room is refused" \
    is "$(refused fake readers/a.cpp)" "forecast/forecast.h: accounting/series.h"
printf '// nothing\n' >fake/forecast/forecast.h
check "and with it gone nothing is" is "$(refused fake readers/a.cpp)" ""

echo "== readers/"
files=()
for f in "$TOP"/readers/*.cpp "$TOP"/readers/*.h; do files+=("readers/${f##*/}"); done
check "premise: the readers' sources (${#files[@]} files)" test "${#files[@]}" -ge 10
refused "$TOP" "${files[@]}" >found
if [ -s found ]; then
    check_failed "the readers reach only readers/, the method table, the output helpers and forecast/:"
    sed 's/^/    /' found
else
    check_passed "the readers reach only readers/, the method table, the output helpers and forecast/"
fi
links=$(grep -o 'target_link_libraries([^)]*)' "$TOP/readers/CMakeLists.txt" | tr '\n' ' ')
check "premise: readers/CMakeLists.txt links libraries" test -n "$links"
check "they link neither the analysis core nor libpcap: $links" \
    eval '! grep -Eq "trafcast_core|PCAP|pcap" <<<"$links"'

finish
