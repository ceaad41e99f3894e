# shellcheck shell=bash
# lib.sh: what the commands, the benchmarks and the script tests share. Sourced by scripts/demo,
# bench/*.sh and tests/script_lib.sh; not a command by itself.

# The station a build counts by default: TRAFCAST_MAC from BUILD/CMakeCache.txt, on standard
# output as found there. Fails when the cache holds no lower-case xx:xx:xx:xx:xx:xx.
build_station() {
    local mac
    mac=$(sed -n 's/^TRAFCAST_MAC:STRING=//p' "$1/CMakeCache.txt" 2>/dev/null | head -n 1)
    printf '%s\n' "$mac"
    [[ $mac =~ ^[0-9a-f]{2}(:[0-9a-f]{2}){5}$ ]]
}

# The median of the numbers on standard input (blank- or newline-separated), the mean of the
# middle two for an even count; written by awk's print, or with FORMAT when one is given.
# shellcheck disable=SC2120 # FORMAT is optional
median() {
    tr ' ' '\n' | grep . | sort -g | awk -v format="${1:-}" '
        { v[NR] = $1 }
        END {
            m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            if (format == "") print m; else printf format "\n", m
        }'
}
