#!/usr/bin/env bash
# shellcheck disable=SC2016,SC2034,SC2012 # single-quoted commands for check (eval), their variables; ls of a jail
# openwrt_capture_test.sh: the live monitor as procd runs it on OpenWrt, on a veth pair in a
# private network namespace. The package's init runs in a router's root
# (tests/packaging/openwrt/router_lib.sh); the command it asks procd for then runs in what ujail
# makes of its jail: a private mount namespace whose root is an empty tmpfs, read-only, holding
# only the program (and its libraries), /etc/passwd, /etc/group, the paths the init mounts and
# /proc when it asks for it, with the environment procd passes, as the user trafcast with
# exactly the capabilities the package's capabilities file grants and no new privileges. With
# one station and with two: the capture opens and counts each station's frames, the files come
# out the user's in its directories, the metrics link leads to them, the process sees nothing
# else.
# Usage: bash tests/packaging/openwrt_capture_test.sh BUILD_DIR   (root; exits 77 when it cannot run)

export E2E_NAME=owrt
# shellcheck source=../e2e/netns_lib.sh
source "$(dirname "$0")/../e2e/netns_lib.sh"
# shellcheck source=openwrt/router_lib.sh
. "$(dirname "$0")/openwrt/router_lib.sh"
for tool in setpriv unshare chroot python3 busybox; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing"
done
e2e_setup

PEER=02:00:00:00:00:0a
S2=02:00:00:00:00:0b
D=/tmp/run/trafcast
P=/tmp/prometheus
H=/etc/trafcast
chmod 0755 "$E2E_TMP"
MONITOR=$E2E_TRAFCAST
REPLAY=$(program trafcast-replay) || exit 1

# The history's directory form (HISTORY/ gives HISTORY/MAC/history.txt): in this build or not.
history=on
printf '0 0 %s %s 100\n' "$E2E_STATION" "$PEER" | "$(program gencap)" --script "$E2E_TMP/probe.pcap" >/dev/null 2>&1
(cd "$E2E_TMP" && "$REPLAY" --history "$E2E_TMP/probe-history/" probe.pcap 10 5 3 2 4 >/dev/null 2>&1) ||
    history=off
[ "$history" = on ] || echo "(this build takes no --history DIRECTORY/ yet: the monitor runs without its history)"

libs() { ldd "$1" 2>/dev/null | grep -o '/[^ ]*' | sort -u; }
# A sanitized build reads /proc for itself (the leak check at exit): its jail gets one, which the
# router's has not.
sanitized=""
if grep -q '^TRAFCAST_SANITIZE:STRING=.' "$BUILD/CMakeCache.txt" 2>/dev/null; then
    sanitized=1
    echo "(a sanitized build: its jail also holds /proc, for the sanitizers)"
fi

# jailed NAME STATIONS...: a router whose section lan watches the stations on the veth (STATIONS
# "all": every station), its init started, and the instance procd would run started in the jail
# ujail would make; sets R, J, OUT, PID, uid and gid, and TOP (what the jail's root should hold).
jailed() {
    local name=$1 station kind path mounts=() bound=(/dev/null) caps command exec_line env_lines
    shift
    R=$E2E_TMP/$name/root
    J=$E2E_TMP/$name/jail
    OUT=$E2E_TMP/$name/out
    router_make "$R" || e2e_die "cannot build the router's root"
    mkdir -p "$R/sys/class/net/$E2E_MON" "$J" "$OUT"
    chmod 0777 "$OUT"
    # The device's own address, as /sys on the router says it.
    e2e_ns cat "/sys/class/net/$E2E_MON/address" >"$R/sys/class/net/$E2E_MON/address"
    {
        echo "config interface 'lan'"
        echo "	option device '$E2E_MON'"
        for station in "$@"; do
            if [ "$station" = all ]; then echo "	option all_stations '1'"; else echo "	list station '$station'"; fi
        done
        [ "$history" = on ] || echo "	option history 'off'"
    } | router_config "$R"
    router_init "$R" start >/dev/null
    exec_line=$(procd_exec "$R" lan)
    echo "procd: $exec_line"
    check "the init asks for a jailed instance that holds CAP_NET_RAW" eval \
        '[[ $exec_line == /sbin/ujail* ]] && procd_can_capture "$R" lan'

    # What ujail's options give the process: user and group, the capabilities, the mounts.
    uid=$(router_uid "$R" "$(router_param "$R" lan user)")
    gid=$(router_group_gid "$R" "$(router_param "$R" lan group)")
    caps=$(caps_granted "$R$(router_param "$R" lan capabilities)" | sed 's/^CAP_//' |
        tr '[:upper:]' '[:lower:]' | sed 's/^/+/' | tr '\n' ',' | sed 's/,$//')
    [ -n "$caps" ] || e2e_die "the capabilities file grants nothing"
    while read -r kind path; do
        mounts+=("$kind" "$path")
    done < <(jail_view "$R" lan)
    env_lines=$(router_param "$R" lan env)
    [ "$(router_param "$R" lan no_new_privs)" = 1 ] || e2e_die "no no_new_privs"

    # The jail, as a script that makes it and runs its arguments there. The router's programs
    # are bound to this build's, a path of the router's root (ROOT/PATH) to PATH, libraries as
    # ujail finds them (here from ldd).
    {
        echo '#!/bin/sh'
        echo 'set -e'
        echo '[ -n "$IN_JAIL" ] || IN_JAIL=1 exec unshare --mount --propagation private "$0" "$@"'
        echo "J='$J'"
        echo 'bind() {'
        echo '	if [ -d "$1" ]; then mkdir -p "$J$2"; else mkdir -p "$J${2%/*}"; touch "$J$2"; fi'
        echo '	mount --bind "$1" "$J$2"'
        echo '	[ "$3" = rw ] || mount -o remount,bind,ro "$J$2"'
        echo '}'
        echo 'mount -t tmpfs -o mode=0755 trafcast-jail "$J"'
        for ((i = 0; i < ${#mounts[@]}; i += 2)); do
            kind=${mounts[i]} path=${mounts[i + 1]}
            case $path in
            /usr/sbin/trafcast) echo "bind '$MONITOR' '$path' ro" ;;
            /usr/sbin/trafcast-replay) echo "bind '$REPLAY' '$path' ro" ;;
            /proc) echo 'mkdir -p "$J/proc" && mount -t proc proc "$J/proc"' ;;
            /etc/resolv.conf) continue ;; # not needed here
            *) echo "bind '$R$path' '$path' $kind" ;;
            esac
            bound+=("$path")
        done
        for lib in $( (libs "$MONITOR"; libs "$REPLAY"; echo /usr/bin/setpriv; libs /usr/bin/setpriv) | sort -u); do
            echo "bind '$lib' '$lib' ro"
            bound+=("$lib")
        done
        echo 'mkdir -p "$J/dev"'
        echo 'bind /dev/null /dev/null rw'
        if [ -n "$sanitized" ] && ! jail_has "$R" lan ro /proc; then
            echo 'mkdir -p "$J/proc" && mount -t proc proc "$J/proc"'
            bound+=(/proc)
        fi
        echo 'mount -o remount,ro "$J"' # ujail -o: the root itself read-only
        echo 'unset IN_JAIL'
        # procd's environment, which ujail passes on (-e NAME)
        while read -r line; do
            [ -z "$line" ] || echo "export '$line'"
        done <<<"$env_lines"
        echo "exec chroot \"\$J\" /usr/bin/setpriv --reuid=$uid --regid=$gid --groups=$gid --no-new-privs \\"
        echo "    --inh-caps=-all,$caps --ambient-caps=-all,$caps --bounding-set=-all,$caps -- \"\$@\""
    } >"$E2E_TMP/$name/jail-run"
    chmod 0755 "$E2E_TMP/$name/jail-run"
    TOP=$(printf '%s\n' "${bound[@]}" | cut -d/ -f2 | sort -u | tr '\n' ' ')

    # The init's command: the program, its options, the device, the five settings.
    command=$(router_param "$R" lan command | tr '\n' ' ')
    read -ra argv <<<"$command"
    local n=${#argv[@]}
    check "the command ends with the device and five settings" is "${argv[n - 6]}" "$E2E_MON"
    E2E_TC_WRAP=("$E2E_TMP/$name/jail-run")
    E2E_TC_OPTIONS=("${argv[@]:1:n-7}")
    E2E_TRAFCAST=${argv[0]}
    e2e_start_trafcast "$OUT" /dev/null "${argv[@]:n-5}"
    # e2e_start_trafcast waits for trafcast itself (its command name), not for the jail's
    # script, which forks (mount) before it becomes trafcast.
    PID=$E2E_TC_REAL
}

status_field() { sed -n "s/^$1:[[:space:]]*//p" "/proc/$PID/status"; }
column_sum() { awk -v c="$2" '{ s += $c } END { print s + 0 }' "$1" 2>/dev/null; }

# The process as ujail leaves it: user, group, capabilities, what it sees.
check_process() {
    check "it runs as uid $uid, group $gid only" eval \
        'is "$(status_field Uid | awk "{print \$2}")/$(status_field Gid | awk "{print \$2}")/$(status_field Groups | tr -d " ")" "$uid/$gid/$gid"'
    check "its capabilities are CAP_NET_RAW alone, effective and bounding; no new privileges" \
        is "$(status_field CapEff)/$(status_field CapBnd)/$(status_field NoNewPrivs)" "0000000000002000/0000000000002000/1"
    check "it sees only its jail: the top of each path mounted ($TOP), nothing of the router's root" \
        is "$(ls "/proc/$PID/root/" | sort | tr '\n' ' ')" "$TOP"
}

# Stops it as procd does (SIGTERM) and checks that it ended well.
stop_it() {
    own_signal TERM "$PID"
    if e2e_wait_exit 5; then
        check "SIGTERM, as procd stops it, ends it with status 0 (got $E2E_TC_STATUS)" test "$E2E_TC_STATUS" -eq 0
    else
        check_failed "trafcast did not end within 5 s of SIGTERM"
    fi
    check "nothing on standard error" eval '[ ! -s "$OUT/stderr" ] || { cat "$OUT/stderr"; false; }'
}

echo "== one station"
jailed one "$E2E_STATION"
check_process
# Five uploads of 114 bytes; a second later a download, which closes their second(s).
e2e_send --dst "$E2E_STATION" --src "$PEER" --len 100 --count 5 >/dev/null
sleep 1.2
e2e_send --dst "$PEER" --src "$E2E_STATION" --len 200 >/dev/null
sleep 1.5
stop_it
check "the uploads counted once each: 570 bytes" test "$(column_sum "$R$D/lan/alltrafic.txt" 3)" -eq 570
check "its files in its directory are trafcast's" eval \
    'for f in alltrafic.txt trafcast.prom; do [ "$(stat -c %u "$R$D/lan/$f" 2>/dev/null)" = "$uid" ] || { echo "    $f"; exit 1; }; done'
check "the metrics link in /var/prometheus leads to its metrics file, which names the station" eval \
    'grep -q "station=\"$E2E_STATION\"" "$R$(readlink "$R$P/trafcast-lan.prom")"'
if [ "$history" = on ]; then
    check "its hour in progress in HISTORY/lan/MAC/, trafcast's" \
        test "$(stat -c %u "$R$H/lan/$E2E_STATION/history.txt.current" 2>/dev/null)" = "$uid"
fi

echo "== two stations from one capture"
jailed two "$E2E_STATION" "$S2"
check_process
# Three uploads to each station; a second later a download from each closes their seconds.
e2e_send --dst "$E2E_STATION" --src "$PEER" --len 100 --count 3 >/dev/null
e2e_send --dst "$S2" --src "$PEER" --len 150 --count 3 >/dev/null
sleep 1.2
e2e_send --dst "$PEER" --src "$E2E_STATION" --len 200 >/dev/null
e2e_send --dst "$PEER" --src "$S2" --len 200 >/dev/null
sleep 1.5
stop_it
check "each station's uploads counted once: 342 and 492 bytes" \
    is "$(column_sum "$R$D/lan/$E2E_STATION/alltrafic.txt" 3) $(column_sum "$R$D/lan/$S2/alltrafic.txt" 3)" "342 492"
check "each station's files in a directory of its own, trafcast's" eval \
    'for s in "$E2E_STATION" "$S2"; do [ "$(stat -c %u "$R$D/lan/$s/alltrafic.txt" 2>/dev/null)" = "$uid" ] || { echo "    $s"; exit 1; }; done'
check "one metrics file naming both, behind the link" eval \
    'f="$R$(readlink "$R$P/trafcast-lan.prom")"; grep -q "station=\"$E2E_STATION\"" "$f" && grep -q "station=\"$S2\"" "$f"'

echo "== every station (all_stations), the device's own address left out"
OWN=$(cat "$R/sys/class/net/$E2E_MON/address")
jailed all all
check_process
check "the device's own address ($OWN) is passed as --ignore" eval \
    'router_param "$R" lan command | grep -qx -- "$OWN"'
# From the peer to the station, from the station to the peer, and from the device's own
# address: each source a station but the last.
e2e_send --dst "$E2E_STATION" --src "$PEER" --len 100 --count 3 >/dev/null
e2e_send --dst "$PEER" --src "$E2E_STATION" --len 150 --count 2 >/dev/null
e2e_send --dst "$PEER" --src "$OWN" --len 120 --count 2 >/dev/null
sleep 1.2
e2e_send --dst "$E2E_STATION" --src "$PEER" --len 100 >/dev/null
e2e_send --dst "$PEER" --src "$E2E_STATION" --len 100 >/dev/null
sleep 1.5
stop_it
check "a directory for each source, trafcast's, none for the device's own address" eval \
    'for s in "$PEER" "$E2E_STATION"; do [ "$(stat -c %u "$R$D/lan/$s" 2>/dev/null)" = "$uid" ] || { echo "    $s"; exit 1; }; done &&
     [ ! -e "$R$D/lan/$OWN" ]'
check "the metrics name both stations and not the device" eval \
    'f="$R$(readlink "$R$P/trafcast-lan.prom")"; grep -q "station=\"$PEER\"" "$f" && grep -q "station=\"$E2E_STATION\"" "$f" &&
     ! grep -q "station=\"$OWN\"" "$f"'

finish
