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

# A script's own processes. A PID alone names nobody for certain: once its process has ended and
# been reaped, the kernel gives the number to the next process it starts, on a busy machine within
# minutes, so a script never signals a PID it merely wrote down. It records each process it starts
# with `own`, which keeps the PID with the process's start time (field 22 of /proc/PID/stat), and
# signals and waits through own_processes.py beside this file, which opens each as a pidfd and
# signals it only while it is still the recorded process.
#   cmd & own $!             records the child just started (nothing when it has already gone)
#   own_child PID            sets OWN_CHILDREN to the children of the own process PID (one
#                            recorded with own or own_child), each recorded as own in turn, and
#                            OWN_CHILD to the first of them; both empty when it has none yet
#   own_alive PID            the own process PID still runs (a zombie has ended)
#   own_signal SIG PID...    SIG to each own PID still running; status 1 when one was not
#   own_wait SECONDS PID...  waits for the own PIDs to end, by their pidfds, not by polling;
#                            status 1 when one still runs after SECONDS
#   own_stop [PID...]        TERM, two seconds, then KILL: the PIDs given, or every own process
#                            still running (an EXIT trap's clean-up)
# own_signal and own_stop refuse (status 2, a line on standard error) a PID that is not recorded.
# All of them may be used under set -e.
declare -gA OWN_START=()
OWN_CHILD=""
OWN_CHILDREN=()
OWN_HELPER=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/own_processes.py

# own_stat PID: sets OWN_STAT_PPID, OWN_STAT_START and OWN_STAT_STATE from /proc/PID/stat
# without starting a process; fails when there is no PID.
own_stat() {
    local stat
    OWN_STAT_STATE="" OWN_STAT_PPID="" OWN_STAT_START=""
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
    # The fields after the command name, which may hold blanks: state, ppid, ... starttime.
    stat=${stat##*) }
    local -a f
    read -r -a f <<<"$stat"
    OWN_STAT_STATE=${f[0]} OWN_STAT_PPID=${f[1]} OWN_STAT_START=${f[19]}
}

own() {
    local pid
    for pid in "$@"; do
        # Its parent is this shell: the PID is still the child started, not a later process.
        own_stat "$pid" && [ "$OWN_STAT_PPID" = "$BASHPID" ] && OWN_START[$pid]=$OWN_STAT_START
    done
    return 0
}

own_alive() {
    [ -n "${OWN_START[$1]:-}" ] && own_stat "$1" && [ "$OWN_STAT_START" = "${OWN_START[$1]}" ] &&
        [ "$OWN_STAT_STATE" != Z ] && [ "$OWN_STAT_STATE" != X ]
}

own_child() {
    local parent=$1 child task
    local -a children=() some listed=()
    local -A start=()
    OWN_CHILD="" OWN_CHILDREN=()
    for task in "/proc/$parent/task/"*/children; do
        # The file ends without a newline, so read says it met the end.
        some=()
        { read -r -a some <"$task"; } 2>/dev/null || true
        children+=("${some[@]}")
    done
    for child in "${children[@]}"; do
        own_stat "$child" || continue
        [ "$OWN_STAT_PPID" = "$parent" ] || continue
        start[$child]=$OWN_STAT_START
        listed+=("$child")
    done
    # The parent is still the recorded process, so these were its children when read.
    [ ${#listed[@]} -gt 0 ] && own_alive "$parent" || return 0
    for child in "${listed[@]}"; do OWN_START[$child]=${start[$child]}; done
    # shellcheck disable=SC2034 # read by the scripts that source this
    OWN_CHILD=${listed[0]} OWN_CHILDREN=("${listed[@]}")
}

# own_pairs PID...: PID:START of each, for own_processes.py; fails naming a PID not recorded.
own_pairs() {
    local pid
    OWN_PAIRS=()
    for pid in "$@"; do
        if [ -z "${OWN_START[$pid]:-}" ]; then
            echo "own: $pid is no process this script started" >&2
            return 2
        fi
        OWN_PAIRS+=("$pid:${OWN_START[$pid]}")
    done
}

own_signal() {
    local sig=${1#-}
    shift
    own_pairs "$@" || return 2
    python3 "$OWN_HELPER" signal "$sig" "${OWN_PAIRS[@]}"
}

own_wait() {
    local limit=$1
    shift
    own_pairs "$@" || return 2
    python3 "$OWN_HELPER" wait "$limit" "${OWN_PAIRS[@]}"
}

own_stop() {
    local pid
    if [ $# -eq 0 ]; then
        for pid in "${!OWN_START[@]}"; do own_alive "$pid" && set -- "$@" "$pid"; done
        [ $# -gt 0 ] || return 0
    fi
    own_pairs "$@" || return 2
    python3 "$OWN_HELPER" stop 2 "${OWN_PAIRS[@]}"
}

# capture_ready PID: PID is trafcast (by its command name: what starts it may be scripts, python3
# itself may be one, and a shell blocks SIGTERM for a moment at each fork) and has set up its
# capture and settled. It blocks SIGTERM in its main thread (SigBlk of /proc/PID/status, bit
# 15 - 1) once the capture is open with its filter and the runs of several stations started,
# just before its watcher threads start; then the main thread waits for frames in the capture
# loop's poll (its wchan; a kernel that does not name it says 0) and every other thread waits
# too (state S or D in /proc/PID/task/*/stat). From then on a frame sent is one it counts (a
# frame sent before the filter is set is dropped with those the socket had taken unfiltered), a
# SIGTERM is a quit and not the end of the process by the signal's default, and the CPU time it
# gathers is that of an idle run, not of its start.
capture_ready() {
    local line blocked="" wchan="" task stat name=""
    { read -r name <"/proc/$1/comm"; } 2>/dev/null || return 1
    case $name in trafcast*) ;; *) return 1 ;; esac
    while read -r line; do
        case $line in
        SigBlk:*) blocked=$((16#${line#SigBlk:[[:space:]]} & 16#4000)) ;;
        esac
    done 2>/dev/null <"/proc/$1/status"
    [ "${blocked:-0}" -ne 0 ] || return 1
    { read -r wchan <"/proc/$1/wchan"; } 2>/dev/null || true
    case $wchan in *poll* | 0) ;; *) return 1 ;; esac
    for task in "/proc/$1/task/"*/stat; do
        { read -r stat <"$task"; } 2>/dev/null || return 1
        stat=${stat##*) }
        case ${stat%% *} in S | D) ;; *) return 1 ;; esac
    done
}

# Private network namespaces: nothing in them touches the host's interfaces, and they hold only
# processes of the run that made them (a namespace is entered by its name, which is the run's
# own), so on every way out the EXIT trap of the script ends whatever runs in them and deletes
# them, whatever the script's own clean-up. Each process is found by the namespace it is in and
# signalled through its pidfd (own_processes.py), never by a PID listed a moment before.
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
    [ ${#NETNS_MADE[@]} -gt 0 ] || return 0
    python3 "$OWN_HELPER" netns-signal "$1" "${NETNS_MADE[@]}"
}

# Ends what runs in the namespaces made here (TERM, up to two seconds for every process in them
# to end, then KILL) and deletes them.
netns_remove_all() {
    local ns
    [ ${#NETNS_MADE[@]} -gt 0 ] || return 0
    python3 "$OWN_HELPER" netns-stop 2 "${NETNS_MADE[@]}" || true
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
