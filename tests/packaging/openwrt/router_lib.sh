# shellcheck shell=bash disable=SC2034 # WHY is read by the tests
# router_lib.sh: a router's root for the OpenWrt package's init script, and procd's reading of
# what the init asked for. Sourced by tests/packaging/openwrt_*_test.sh (after script_lib.sh);
# not a test by itself.
#
# The root is a directory the init runs in under chroot, as root, the way OpenWrt runs it: busybox
# with the applets OpenWrt's default build has (no stat, realpath, timeout or setpriv), /var a
# link to /tmp, /tmp sticky and open to all, /var/run root's; the stand-ins of OpenWrt's own shell
# libraries, uci, procd, logger and sleep from tests/packaging/openwrt/root (each says how it
# behaves as OpenWrt's); the users root, trafcast (375), nobody and mallory (1000, another user of
# the router); the package's init script, capabilities file and a configuration.
#   router_make ROOT [--no-ujail]   builds it (procd's jail /sbin/ujail there unless told)
#   router_config ROOT              /etc/config/trafcast from standard input
#   router_init ROOT ACTION [ARGS]  /etc/init.d/trafcast ACTION ARGS; its output to standard output
#   router_time ROOT                time passes: instances told to stop end (see root/bin/sleep)
#   router_log ROOT                 the lines the init logged, as "PRIORITY MESSAGE"
#   router_calls ROOT               what procd was asked and did, a line each
#   router_instances ROOT           each instance procd runs: "NAME: COMMAND..."
#   router_param ROOT NAME KEY      the values of parameter KEY of instance NAME, a line each
#   procd_exec ROOT NAME            what procd executes for instance NAME, as service/instance.c
#                                   builds it: the ujail command line when the instance has a jail
#                                   and /sbin/ujail exists, else "uid U gid G: COMMAND..."
#   procd_can_capture ROOT NAME     true when that process holds CAP_NET_RAW (a jail granting
#                                   it, or root); WHY says otherwise
#   jail_view ROOT NAME             what the jailed process sees: "rw PATH" and "ro PATH" lines,
#                                   the automatic ones (its program, /etc/passwd...) included

ROUTER_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# ROUTER_PACKAGE (a directory like packaging/openwrt) runs the tests against other package files.
ROUTER_PACKAGE=${ROUTER_PACKAGE:-$(cd "$ROUTER_SRC/../../../packaging/openwrt" && pwd)}
# The busybox applets of OpenWrt's default configuration that an init script may use.
ROUTER_APPLETS="sh ash [ [[ test echo printf cat mkdir chown chgrp chmod ln rm rmdir mv cp ls
readlink find grep egrep sed awk head tail cut tr sort uniq wc basename dirname id touch mktemp
true false env expr xargs flock"

router_make() {
    local root=$1 lib applet
    mkdir -p "$root" || return 1
    chmod 0755 "$root"
    cp -R "$ROUTER_SRC/root/." "$root/"
    mkdir -p "$root"/{bin,dev,etc/init.d,etc/config,etc/capabilities,etc/rc.d,record,sys/class/net,usr/sbin,tmp}
    cp /usr/bin/busybox "$root/bin/busybox"
    for lib in $(ldd /usr/bin/busybox | grep -o '/[^ ]*'); do
        mkdir -p "$root$(dirname "$lib")"
        cp -L "$lib" "$root$lib"
    done
    for applet in $ROUTER_APPLETS; do
        ln -sf busybox "$root/bin/$applet"
    done
    chmod 1777 "$root/tmp"
    mkdir -m 0755 "$root/tmp/run"
    ln -s tmp "$root/var"
    mknod -m 0666 "$root/dev/null" c 1 3 2>/dev/null || {
        echo "cannot make $root/dev/null (mknod)" >&2
        return 1
    }
    printf '%s\n' 'root:x:0:0:root:/root:/bin/ash' 'trafcast:x:375:375:trafcast:/var/run/trafcast:/bin/false' \
        'nobody:*:65534:65534:nobody:/var:/bin/false' 'mallory:x:1000:1000:mallory:/home/mallory:/bin/ash' \
        >"$root/etc/passwd"
    printf '%s\n' 'root:x:0:' 'trafcast:x:375:trafcast' 'nogroup:x:65534:' 'mallory:x:1000:' >"$root/etc/group"
    install -m 0755 "$ROUTER_PACKAGE/files/trafcast.init" "$root/etc/init.d/trafcast"
    install -m 0644 "$ROUTER_PACKAGE/files/trafcast.capabilities.json" "$root/etc/capabilities/trafcast.json"
    install -m 0600 "$ROUTER_PACKAGE/files/trafcast.config" "$root/etc/config/trafcast"
    if [ "${2:-}" != --no-ujail ]; then
        printf '#!/bin/sh\necho "ujail is not run here" >&2\nexit 1\n' >"$root/sbin/ujail"
        chmod 0755 "$root/sbin/ujail"
    fi
    : >"$root/record/calls"
    : >"$root/record/log"
}

router_config() {
    cat >"$1/etc/config/trafcast"
}

router_init() {
    local root=$1
    shift
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin NETWORK_DEVICES="${NETWORK_DEVICES:-}" \
        chroot "$root" /etc/init.d/trafcast "$@" 2>&1
}

router_time() {
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin chroot "$1" /bin/sleep 0
}

router_log() {
    sed -n 's/^-t trafcast -p daemon\.\([a-z]*\) /\1 /p' "$1/record/log"
}

router_calls() {
    cat "$1/record/calls"
}

router_instances() {
    local f
    for f in "$1"/record/procd/*; do
        [ -f "$f" ] || continue
        case $f in *.stopping) continue ;; esac
        echo "${f##*/}: $(sed -n 's/^command //p' "$f" | tr '\n' ' ' | sed 's/ $//')"
    done
}

router_param() {
    sed -n "s/^$3 //p" "$1/record/procd/$2" 2>/dev/null
    [ "$3" != command ] || return 0
    grep -q "^$3 " "$1/record/procd/$2" 2>/dev/null
}

# The uid and the group id of user NAME in the root's /etc/passwd ("" when missing).
router_uid() { awk -F: -v u="$2" '$1 == u { print $3 }' "$1/etc/passwd"; }
router_gid() { awk -F: -v u="$2" '$1 == u { print $4 }' "$1/etc/passwd"; }
router_group_gid() { awk -F: -v g="$2" '$1 == g { print $3 }' "$1/etc/group"; }

# Whether instance NAME runs in a jail: it has one and /sbin/ujail exists (else procd runs it
# without one, as service/instance.c does when ujail is missing and the jail not required).
router_jailed() {
    [ -n "$(router_param "$1" "$2" jail.name)" ] && [ -x "$1/sbin/ujail" ]
}

procd_exec() {
    local root=$1 name=$2 user group uid gid flag mount env
    user=$(router_param "$root" "$name" user)
    group=$(router_param "$root" "$name" group)
    # procd keeps a user or group only when it exists.
    [ -n "$user" ] && [ -z "$(router_uid "$root" "$user")" ] && user=""
    [ -n "$group" ] && [ -z "$(router_group_gid "$root" "$group")" ] && group=""
    if router_jailed "$root" "$name"; then
        local argv=(/sbin/ujail -t "$(router_param "$root" "$name" term_timeout || echo 5)")
        argv+=(-n "$(router_param "$root" "$name" jail.name)")
        [ -z "$user" ] || argv+=(-U "$user")
        [ -z "$group" ] || argv+=(-G "$group")
        [ -z "$(router_param "$root" "$name" capabilities)" ] ||
            argv+=(-C "$(router_param "$root" "$name" capabilities)")
        [ "$(router_param "$root" "$name" no_new_privs)" != 1 ] || argv+=(-c)
        for flag in procfs:-p sysfs:-s ubus:-u log:-l ronly:-o netns:-N userns:-f cgroupsns:-F \
            requirejail:-E; do
            router_param "$root" "$name" jail | grep -qx "${flag%%:*}" && argv+=("${flag#*:}")
        done
        while read -r env; do
            [ -z "$env" ] || argv+=(-e "${env%%=*}")
        done < <(router_param "$root" "$name" env)
        while read -r mount; do
            [ -z "$mount" ] || case $mount in *" 1") argv+=(-w "${mount% 1}") ;; *) argv+=(-r "${mount% 0}") ;; esac
        done < <(router_param "$root" "$name" jail.mount)
        argv+=(--)
        echo "${argv[*]} $(router_param "$root" "$name" command | tr '\n' ' ' | sed 's/ $//')"
    else
        uid=0
        gid=0
        [ -z "$user" ] || {
            uid=$(router_uid "$root" "$user")
            gid=$(router_gid "$root" "$user")
        }
        [ -z "$group" ] || gid=$(router_group_gid "$root" "$group")
        echo "uid $uid gid $gid: $(router_param "$root" "$name" command | tr '\n' ' ' | sed 's/ $//')"
    fi
}

# The capabilities a capabilities file grants in every set (bounding, effective, permitted,
# inheritable, ambient), one per line; ujail applies each set as written.
caps_granted() {
    python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
sets = [set(d.get(s, [])) for s in ("bounding", "effective", "permitted", "inheritable", "ambient")]
print("\n".join(sorted(set.intersection(*sets))))' "$1" 2>/dev/null
}

procd_can_capture() {
    local root=$1 name=$2 exec caps
    exec=$(procd_exec "$root" "$name")
    case $exec in
    "uid 0 "*) return 0 ;;
    uid*)
        WHY="procd runs it without a jail as ${exec%%:*}: setuid drops every capability"
        return 1
        ;;
    esac
    case " $exec " in
    *" -U "*) ;;
    *) return 0 ;;
    esac
    caps=$(router_param "$root" "$name" capabilities)
    [ -n "$caps" ] || {
        WHY="a jail without a capabilities file: ujail's setuid drops every capability"
        return 1
    }
    caps_granted "$root$caps" | grep -qx CAP_NET_RAW || {
        WHY="$caps does not grant CAP_NET_RAW in every set"
        return 1
    }
}

jail_view() {
    local root=$1 name=$2 user mount
    router_jailed "$root" "$name" || return 1
    echo "ro $(router_param "$root" "$name" command | head -n 1)"
    user=$(router_param "$root" "$name" user)
    group=$(router_param "$root" "$name" group)
    [ -z "$user$group" ] || printf 'ro %s\n' /etc/passwd /etc/group
    echo "ro /etc/resolv.conf"
    router_param "$root" "$name" jail | grep -qx log && echo "rw /dev/log"
    router_param "$root" "$name" jail | grep -qx procfs && echo "ro /proc"
    while read -r mount; do
        [ -z "$mount" ] || case $mount in *" 1") echo "rw ${mount% 1}" ;; *) echo "ro ${mount% 0}" ;; esac
    done < <(router_param "$root" "$name" jail.mount)
}

# jail_has ROOT NAME ro|rw PATH: PATH is inside what the jail shows (rw: writable).
jail_has() {
    local want=$3 path=$4 kind seen
    while read -r kind seen; do
        [ "$want" = ro ] || [ "$kind" = rw ] || continue
        case $path in "$seen" | "$seen"/*) return 0 ;; esac
    done < <(jail_view "$1" "$2")
    return 1
}
