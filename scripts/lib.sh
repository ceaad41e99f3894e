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

# Private network namespaces: nothing in them touches the host's interfaces, and they hold only
# processes of the run that made them, so on every way out the EXIT trap of the script ends
# whatever runs in them (by pid) and deletes them, whatever the script's own clean-up.
NETNS_MADE=()

# Creates the namespace NAME with IPv6 switched off before any link exists, so that no router
# solicitation or MLD report joins the traffic (a kernel without IPv6 has nothing to switch
# off). Fails with ip's message on standard error when the namespace cannot be made.
netns_add() {
    timeout -k 2 10 ip netns add "$1" || return 1
    NETNS_MADE+=("$1")
    timeout -k 2 10 ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
        net.ipv6.conf.default.disable_ipv6=1 >/dev/null 2>&1 || true
}

# Signals every process in the namespaces made here.
netns_signal() {
    local ns pid
    for ns in "${NETNS_MADE[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "-$1" "$pid" 2>/dev/null || true; done
    done
}

# Ends what runs in the namespaces made here (TERM, up to two seconds, then KILL) and deletes them.
netns_remove_all() {
    local ns left
    [ ${#NETNS_MADE[@]} -gt 0 ] || return 0
    netns_signal TERM
    for _ in $(seq 20); do
        left=0
        for ns in "${NETNS_MADE[@]}"; do [ -n "$(ip netns pids "$ns" 2>/dev/null)" ] && left=1; done
        [ "$left" -eq 0 ] && break
        sleep 0.1
    done
    netns_signal KILL
    for ns in "${NETNS_MADE[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
    NETNS_MADE=()
}

# An apt of its own in DIR, for fetching Debian's packages without installing them: its own
# configuration, sources, state and cache (nothing of the host's apt is written to, and the host's
# configuration parts, with their hooks, are not read). Its sources are the host's "deb" sources,
# whatever mirror they name, as TYPE ("deb" or "deb-src"); ARCH... are the architectures whose
# package lists it fetches besides the host's. Runs `apt-get update` (five minutes at most), and
# fails with its log on standard error. Then: APT_CONFIG=DIR/apt.conf apt-get download|source ...
private_apt() {
    local apt=$1 type=$2 f
    shift 2
    mkdir -p "$apt/etc/sources.list.d" "$apt/etc/apt.conf.d" "$apt/etc/preferences.d" \
        "$apt/state/lists/partial" "$apt/cache/archives/partial"
    : >"$apt/state/status"
    # One-line sources: every "deb" line as TYPE.
    : >"$apt/etc/sources.list"
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -e "$f" ] || continue
        sed -n "s/^[[:space:]]*deb[[:space:]]/$type /p" "$f" >>"$apt/etc/sources.list"
    done
    # deb822 sources: each stanza whose Types hold "deb", as a TYPE stanza.
    : >"$apt/etc/sources.list.d/host.sources"
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        awk -v type="$type" '
             /^[[:space:]]*#/ { next }
             /^[[:space:]]*$/ { if (keep) print stanza; stanza = ""; keep = 0; next }
             tolower($1) == "types:" {
                 for (i = 2; i <= NF; i++) if ($i == "deb") keep = 1
                 stanza = stanza "Types: " type "\n"; next }
             { stanza = stanza $0 "\n" }
             END { if (keep) print stanza }' "$f" >>"$apt/etc/sources.list.d/host.sources"
    done
    if ! grep -q . "$apt/etc/sources.list" "$apt/etc/sources.list.d/host.sources"; then
        echo "private_apt: the host's apt sources have no deb lines" >&2
        return 1
    fi
    {
        echo "Dir::Etc \"$apt/etc/\";"
        echo "Dir::Etc::main \"apt.conf\";"
        echo "Dir::Etc::parts \"apt.conf.d/\";"
        echo "Dir::Etc::Trusted \"/etc/apt/trusted.gpg\";"
        echo "Dir::Etc::TrustedParts \"/etc/apt/trusted.gpg.d/\";"
        echo "Dir::State \"$apt/state/\";"
        echo "Dir::State::status \"$apt/state/status\";"
        echo "Dir::Cache \"$apt/cache/\";"
        echo "Acquire::Languages \"none\";"
        if [ $# -gt 0 ]; then
            printf 'APT::Architectures { "%s";' "$(dpkg --print-architecture)"
            printf ' "%s";' "$@"
            echo ' };'
        fi
        # The host's proxy and date-check settings still apply to the fetch.
        apt-config dump 2>/dev/null |
            grep -E '^Acquire::(https?|ftp)::Proxy |^Acquire::Check-(Valid-Until|Date) ' || true
    } >"$apt/apt.conf"
    : >"$apt/etc/apt.conf"
    if ! APT_CONFIG=$apt/apt.conf timeout -k 10 300 apt-get -q update >"$apt/update.log" 2>&1; then
        cat "$apt/update.log" >&2
        echo "private_apt: apt-get update failed (its log above)" >&2
        return 1
    fi
}
