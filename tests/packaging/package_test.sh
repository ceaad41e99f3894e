#!/usr/bin/env bash
# package_test.sh: the Debian package of the build under test, in a scratch root and on this
# machine for real. scripts/package --from BUILD writes it; lintian finds no error in it; in a
# scratch root, its life (install, upgrade, remove and purge, each twice) with the unit's
# metrics-link steps of several instances run by hand leaves nothing of trafcast in
# node_exporter's directory or /run, and nothing another service planted is followed; dpkg -i puts the
# programs, the manual pages, the systemd unit, /etc/default/trafcast and the logrotate file in
# place, and the installed programs run (trafcast --version among them); the logrotate file
# rotates forecast.txt and never the four files (bounded by the program) or the history; dpkg -r
# removes everything but the two conffiles and the histories, dpkg -P those too.
# Usage: bash tests/packaging/package_test.sh BUILD_DIR
#
# It installs into /usr and /etc, so it runs only as root, one instance at a time on the
# machine (a lock on /var/lib/dpkg), and only where no trafcast package and none of the files
# the package holds are there already; whatever happens, the EXIT trap purges what it installed.

# The checks are strings run by eval: their variables expand then, not where they are written.
# shellcheck disable=SC2016,SC2034,SC2012
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
SRC=$(cd "$(dirname "$0")/../.." && pwd)
[ "$(id -u)" -eq 0 ] || skip "needs root (dpkg -i into /usr and /etc)"
for tool in dpkg dpkg-deb dpkg-query dpkg-shlibdeps flock; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done

GENCAP=$(program gencap) || exit 1
make_tmpdir package
installed=0
cleanup() {
    local rc=$?
    if [ "$installed" -eq 1 ]; then
        dpkg_retry -P trafcast >/dev/null 2>&1 || echo "could not purge trafcast: dpkg -P trafcast"
    fi
    remove_tmpdir
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# dpkg ARGS, again while another dpkg or apt holds the dpkg lock (at most five minutes).
dpkg_retry() {
    local i
    for i in $(seq 150); do
        if dpkg "$@" >"$TMP/dpkg.log" 2>&1; then
            cat "$TMP/dpkg.log"
            return 0
        fi
        grep -q 'lock' "$TMP/dpkg.log" || break
        sleep 2
    done
    cat "$TMP/dpkg.log" >&2
    return 1
}

status_of() { dpkg-query -W -f='${db:Status-Abbrev}' trafcast 2>/dev/null | tr -d ' '; }

echo "scripts/package --from $BUILD"
"$SRC/scripts/package" --from "$BUILD" --out "$TMP/dist" >"$TMP/package.log" 2>&1 ||
    { cat "$TMP/package.log"; echo "FAILED: scripts/package"; exit 1; }
debs=("$TMP"/dist/trafcast_*.deb)
DEB=${debs[0]}
[ -f "$DEB" ] || { echo "FAILED: no trafcast_*.deb in $TMP/dist"; exit 1; }
echo "  $(basename "$DEB")"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
check "the file is named trafcast_VERSION_ARCH.deb with the project's version $version" eval \
    '[[ $(basename "$DEB") == "trafcast_${version}_$(dpkg-deb -f "$DEB" Architecture).deb" ]]'
check "it suggests gnuplot" eval '[ "$(dpkg-deb -f "$DEB" Suggests)" = gnuplot ]'
if [ "$(sed -n 's/^TRAFCAST_STATIC:BOOL=//p' "$BUILD/CMakeCache.txt")" = ON ]; then
    check "static programs: no Depends field" eval '[ -z "$(dpkg-deb -f "$DEB" Depends)" ]'
else
    check "dynamic programs: it depends on libpcap0.8" \
        eval 'dpkg-deb -f "$DEB" Depends | grep -q "libpcap0\.8"'
fi
check "/etc/default/trafcast and /etc/logrotate.d/trafcast are its conffiles" eval \
    '[ "$(dpkg-deb --ctrl-tarfile "$DEB" | tar -xO ./conffiles)" = \
       "$(printf "/etc/default/trafcast\n/etc/logrotate.d/trafcast")" ]'
if command -v lintian >/dev/null 2>&1; then
    lintian "$DEB" >"$TMP/lintian.log" 2>&1
    check "lintian reports no error" eval \
        '! grep "^E:" "$TMP/lintian.log" || { sed "s/^/    /" "$TMP/lintian.log"; false; }'
else
    echo "  (lintian not installed: not run)"
fi

check "the guide and the Prometheus examples are in /usr/share/doc/trafcast" eval \
    '[ "$(dpkg-deb -c "$DEB" | awk "{ print \$6 }" | grep "^\./usr/share/doc/trafcast/" |
          grep -v "/$" | sort)" = "$(printf "%s\n" ./usr/share/doc/trafcast/changelog.gz \
              ./usr/share/doc/trafcast/copyright ./usr/share/doc/trafcast/examples/prometheus.yml \
              ./usr/share/doc/trafcast/examples/trafcast.rules.test.yml \
              ./usr/share/doc/trafcast/examples/trafcast.rules.yml ./usr/share/doc/trafcast/guide.md)" ]'

# The life of the package in a scratch root, the maintainer scripts run by dpkg outside a chroot
# with DPKG_ROOT set: install, an upgrade, remove twice, purge twice; between them the steps the
# unit runs as root before an instance starts and after it stops, run here by hand. Whatever
# the instances did, nothing of trafcast may be left in node_exporter's directory or in /run.
echo "scratch root: install, instances, upgrade, remove, purge"
R=$(cd "$TMP" && pwd -P)/scratch
mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates" "$R/var/lib/prometheus/node-exporter" \
    "$R/run" "$R/elsewhere"
touch "$R/var/lib/dpkg/status" "$R/var/lib/dpkg/available"
NE=$R/var/lib/prometheus/node-exporter
in_scratch() {
    dpkg --root="$R" --force-script-chrootless --force-depends --force-architecture \
        --log="$TMP/scratch-dpkg.log" "$@" >>"$TMP/scratch.log" 2>&1
}
scratch_status() {
    dpkg-query --admindir="$R/var/lib/dpkg" -W -f='${db:Status-Abbrev} ${Version}' trafcast \
        2>/dev/null | tr -s ' '
}
# An instance's step: RESULT IFACE start|stop [LINK]; RESULT is what systemd tells ExecStopPost.
step() {
    local result=$1 iface=$2 what=$3
    shift 3
    DPKG_ROOT=$R SERVICE_RESULT=$result "$R/usr/libexec/trafcast/metrics-link" "$what" "$iface" \
        "$@" 2>>"$TMP/steps.err"
}
# The target of the link NAME (in the scratch root), or "none".
target() { readlink "$R$1" || echo none; }
live() { echo "/run/trafcast/$1/trafcast.prom"; }

check "install: the scratch root has it installed (ii)" \
    eval 'in_scratch -i "$DEB"; [ "$(scratch_status)" = "ii $version" ]'
check "the unit's helper is in /usr/libexec/trafcast" \
    test -x "$R/usr/libexec/trafcast/metrics-link"

# Starts of instances: the link setting as TRAFCAST_METRICS_LINK gives it, the link made (or
# none), and what it points at.
while IFS='|' read -r iface link made; do
    check "start $iface with '${link}': link ${made:-none}" eval \
        'step success "$iface" start "$link";
         if [ -n "$made" ]; then [ "$(target "$made")" = "$(live "$iface")" ];
         else [ -z "$(ls -A "$NE")" ] || ls "$NE" | grep -vq "$iface"; fi'
done <<'TABLE'
eth0|/var/lib/prometheus/node-exporter/trafcast-eth0.prom|/var/lib/prometheus/node-exporter/trafcast-eth0.prom
eth1|/var/lib/prometheus/node-exporter|/var/lib/prometheus/node-exporter/trafcast-eth1.prom
eth2|/var/lib/prometheus/node-exporter/|/var/lib/prometheus/node-exporter/trafcast-eth2.prom
eth3||
TABLE
check "the directory form gives one link per instance: trafcast-eth0/1/2.prom, no trafcast.prom" \
    is "$(ls "$NE" | tr '\n' ' ')" "trafcast-eth0.prom trafcast-eth1.prom trafcast-eth2.prom "
check "an instance started again with an empty setting loses its link" eval \
    'step success eth2 start ""; [ "$(target /var/lib/prometheus/node-exporter/trafcast-eth2.prom)" = none ]'

# What another service may have planted: none of it is followed or replaced.
echo secret >"$R/elsewhere/victim"
ln -s "$R/elsewhere/victim" "$NE/trafcast-eth4.prom"
check "a link planted at the name is replaced, not followed (its target unchanged)" eval \
    'step success eth4 start /var/lib/prometheus/node-exporter &&
     [ "$(target /var/lib/prometheus/node-exporter/trafcast-eth4.prom)" = "$(live eth4)" ] &&
     [ "$(cat "$R/elsewhere/victim")" = secret ]'
echo mine >"$NE/trafcast-eth5.prom"
check "a regular file at the name is left alone, with one line" eval \
    '! step success eth5 start /var/lib/prometheus/node-exporter &&
     [ "$(cat "$NE/trafcast-eth5.prom")" = mine ] && tail -n 1 "$TMP/steps.err" | grep -q eth5'
rm "$NE/trafcast-eth5.prom"
mkdir -p "$R/var/lib/other"
mv "$R/var/lib/other" "$R/var/lib/other.real"
ln -s "$R/elsewhere" "$R/var/lib/other"
check "a directory reached through a planted link gets no link, there or anywhere" eval \
    '! step success eth6 start /var/lib/other/trafcast-eth6.prom &&
     [ "$(ls "$R/elsewhere")" = victim ] && [ -z "$(ls -A "$R/var/lib/other.real")" ]'
rm "$R/var/lib/other"

# Stops: as asked, the link goes; a capture that failed or a monitor that died points the link
# at a file saying the capture is down, in the monitor's own family.
check "stop as asked (success): eth4's link goes" eval \
    'step success eth4 stop; [ "$(target /var/lib/prometheus/node-exporter/trafcast-eth4.prom)" = none ]'
check "a failed capture (exit-code): eth1's link points at /run/trafcast/eth1-ended.prom" eval \
    'step exit-code eth1 stop;
     [ "$(target /var/lib/prometheus/node-exporter/trafcast-eth1.prom)" = /run/trafcast/eth1-ended.prom ]'
check "which says trafcast_capturing 0 for the interface, and no trafcast_stopped" eval \
    'grep -qx "trafcast_capturing{interface=\"eth1\"} 0" "$R/run/trafcast/eth1-ended.prom" &&
     ! grep -q trafcast_stopped "$R/run/trafcast/eth1-ended.prom"'
REPLAY=$(program trafcast-replay) || exit 1
printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00%b\xff\xff\x00\x00\x01\x00\x00\x00' \
    '\x00\x00\x00\x00\x00\x00\x00\x00' >"$TMP/none.pcap"
(cd "$TMP" && "$REPLAY" --metrics "$TMP/monitor.prom" none.pcap 10 5 3 2 4 >/dev/null)
check "its HELP and TYPE lines are the monitor's own (node_exporter joins them into one family)" \
    eval '[ "$(grep "^# [A-Z]* trafcast_capturing " "$R/run/trafcast/eth1-ended.prom")" = \
            "$(grep "^# [A-Z]* trafcast_capturing " "$TMP/monitor.prom")" ]'
if command -v promtool >/dev/null 2>&1; then
    check "promtool check metrics passes on it" \
        eval 'promtool check metrics <"$R/run/trafcast/eth1-ended.prom"'
fi
check "a start again points it back at the live file and removes the stand-in" eval \
    'step success eth1 start /var/lib/prometheus/node-exporter &&
     [ "$(target /var/lib/prometheus/node-exporter/trafcast-eth1.prom)" = "$(live eth1)" ] &&
     [ ! -e "$R/run/trafcast/eth1-ended.prom" ]'
check "a monitor that died (signal) leaves the stand-in too" eval \
    'step signal eth1 stop; [ -s "$R/run/trafcast/eth1-ended.prom" ]'

# An upgrade keeps what the running instances made; the removal takes all of it.
mkdir -p "$TMP/next"
dpkg-deb -R "$DEB" "$TMP/next/root"
sed -i "s/^Version: .*/Version: $version+1/" "$TMP/next/root/DEBIAN/control"
dpkg-deb --root-owner-group -b "$TMP/next/root" "$TMP/next/next.deb" >/dev/null
check "upgrade to $version+1: installed, the instances' links still there" eval \
    'in_scratch -i "$TMP/next/next.deb"; [ "$(scratch_status)" = "ii $version+1" ] &&
     [ "$(ls "$NE" | tr "\n" " ")" = "trafcast-eth0.prom trafcast-eth1.prom " ]'
leftovers() {
    find "$NE" "$R/run" "$R/var/lib/trafcast/" -name '*trafcast*' ! -path "$R/var/lib/trafcast/" \
        2>/dev/null | sed "s|^$R||"
}
# What the instances kept, as systemd keeps a DynamicUser's state directory: in
# /var/lib/private/trafcast/IFACE, /var/lib/trafcast/IFACE a link to it; eth0 with one station,
# eth1 with a directory per station, and a link in it planted towards a file elsewhere, which
# the purge must not follow.
mkdir -p "$R/var/lib/private/trafcast/eth0" "$R/var/lib/private/trafcast/eth1/02:00:00:00:00:01" \
    "$R/var/lib/trafcast"
for f in eth0/history.txt eth0/history.txt.current eth0/history.txt.state eth0/forecast.txt \
    eth1/02:00:00:00:00:01/history.txt; do
    echo "kept $f" >"$R/var/lib/private/trafcast/$f"
done
ln -s ../private/trafcast/eth0 "$R/var/lib/trafcast/eth0"
ln -s ../private/trafcast/eth1 "$R/var/lib/trafcast/eth1"
echo precious >"$R/elsewhere/history.txt"
ln -s "$R/elsewhere/history.txt" "$R/var/lib/private/trafcast/eth1/planted"
histories() { (cd "$R/var/lib/private/trafcast/" 2>/dev/null && find . -type f | sort | xargs cat); }
histories_before=$(histories)
check "remove: config files left (rc), nothing of trafcast in node_exporter's directory or /run" \
    eval 'in_scratch -r trafcast; [ "$(scratch_status)" = "rc $version+1" ] &&
          is "$(leftovers)" ""'
check "remove: the histories and the instances' files stay" is "$(histories)" "$histories_before"
check "remove again: status 0, still rc" \
    eval 'in_scratch -r trafcast && [ "$(scratch_status)" = "rc $version+1" ]'
check "the planted link's target is untouched" is "$(cat "$R/elsewhere/victim")" secret
check "purge: gone, its conffiles too, nothing left" eval \
    'in_scratch -P trafcast; [ -z "$(scratch_status)" ] || [ "$(scratch_status)" = "un " ];
     [ ! -e "$R/etc/default/trafcast" ] && is "$(leftovers)" ""'
check "purge: the histories are gone, /var/lib/trafcast and /var/lib/private/trafcast with them" \
    eval '[ ! -e "$R/var/lib/trafcast" ] && [ ! -L "$R/var/lib/trafcast" ] &&
          [ ! -e "$R/var/lib/private/trafcast" ]'
check "purge: the file a link in them pointed at stays" is "$(cat "$R/elsewhere/history.txt")" precious
check "purge again: status 0" eval 'in_scratch -P trafcast'
check "nothing is left in the scratch root but its own directories and the planted files" eval \
    'is "$(cd "$R" && find . -path ./var/lib/dpkg -prune -o ! -type d -print | sort | tr "\n" " ")" \
        "./elsewhere/history.txt ./elsewhere/victim "'
[ "$FAILS" -eq 0 ] || sed 's/^/    | /' "$TMP/scratch.log" "$TMP/steps.err"

if ! dpkg-deb -f "$DEB" Architecture | grep -qx "$(dpkg --print-architecture)"; then
    finish   # a package for another processor: built and checked, not installed here
fi

# Machine-wide: one installing test at a time, however many builds run their tests at once. The
# lock is taken on dpkg's database directory, which every Debian machine has (dpkg's own locks
# are fcntl locks on files in it, and do not meet this one), so nothing is left behind.
exec 9</var/lib/dpkg
flock -w 600 9 || { echo "FAILED: another package test held the lock for ten minutes"; exit 1; }
case $(status_of) in
    "" | un | pn) ;;
    *) skip "a trafcast package is already on this machine ($(status_of)); it stays untouched" ;;
esac
paths=$(dpkg-deb --fsys-tarfile "$DEB" | tar -t | sed 's|^\./|/|' | grep -v '/$')
for path in $paths; do
    [ ! -e "$path" ] || skip "$path exists already (not from a package): it stays untouched"
done

echo "dpkg -i"
installed=1
dpkg_retry -i "$DEB" >"$TMP/install.log" 2>&1 || { cat "$TMP/install.log"; }
check "dpkg -i: installed (ii)" eval '[ "$(status_of)" = ii ]'
for prog in trafcast trafcast-replay trafcast-report trafcast-plot trafcast-forecast; do
    check "/usr/bin/$prog is installed and executable" test -x "/usr/bin/$prog"
done
check "the unit's helpers are in /usr/libexec/trafcast" \
    eval 'test -x /usr/libexec/trafcast/start && test -x /usr/libexec/trafcast/metrics-link'
check "the installed trafcast --version: 'trafcast $version', exit 0" \
    eval '[ "$(/usr/bin/trafcast --version)" = "trafcast $version" ]'
check "the installed trafcast-replay runs: --help, exit 0, its usage line" \
    eval '/usr/bin/trafcast-replay --help | grep -q "^usage: trafcast-replay"'
# A capture file of no frames: the classic pcap header alone (Ethernet, snaplen 65535).
printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00%b\xff\xff\x00\x00\x01\x00\x00\x00' \
    '\x00\x00\x00\x00\x00\x00\x00\x00' >"$TMP/empty.pcap"
check "the installed trafcast-replay replays an empty capture file with the unit's settings" \
    eval '(cd "$TMP" && /usr/bin/trafcast-replay empty.pcap 10 5 3 2 4 >/dev/null)'
check "the installed trafcast refuses a zero chunkint with its Czech line and status 1" eval \
    '(cd "$TMP" && /usr/bin/trafcast lo 0 5 3 2 4 </dev/null >/dev/null 2>"$TMP/zero.err");
     [ $? -eq 1 ] && grep -q "^Nelze nastavit" "$TMP/zero.err"'
for page in trafcast trafcast-replay trafcast-report trafcast-plot trafcast-forecast; do
    check "man page $page.1.gz in /usr/share/man/man1" test -s "/usr/share/man/man1/$page.1.gz"
    if command -v man >/dev/null 2>&1; then
        check "man $page shows its NAME line" \
            eval 'MANPAGER=cat MANWIDTH=80 man "$page" 2>/dev/null | grep -q "$page \\?- "'
    fi
done
UNIT=/usr/lib/systemd/system/trafcast@.service
check "the unit template is in /usr/lib/systemd/system" test -s "$UNIT"
check "the unit runs /usr/bin/trafcast through its helper" \
    grep -qE '^ExecStart="?/usr/libexec/trafcast/start"? "?/usr/bin/trafcast"? ' "$UNIT"
if command -v systemd-analyze >/dev/null 2>&1; then
    mkdir -p "$TMP/verify"
    cp "$UNIT" "$TMP/verify/trafcast@lo.service"
    check "systemd-analyze verify accepts an instance of the installed unit" eval \
        'systemd-analyze verify "$TMP/verify/trafcast@lo.service" >"$TMP/verify.log" 2>&1 ||
         { sed "s/^/    /" "$TMP/verify.log"; false; }'
    # Three stations, as /etc/default/trafcast-lo would give them.
    mkdir -p "$TMP/verify/trafcast@lo.service.d"
    printf '%s\n' '[Service]' \
        'Environment="TRAFCAST_MACS=02:00:00:00:00:01 02:00:00:00:00:02 02:00:00:00:00:0a"' \
        >"$TMP/verify/trafcast@lo.service.d/stations.conf"
    check "and with three stations" eval \
        'systemd-analyze verify "$TMP/verify/trafcast@lo.service" >"$TMP/verify.log" 2>&1 ||
         { sed "s/^/    /" "$TMP/verify.log"; false; }'
    systemd-analyze security --offline=yes "$TMP/verify/trafcast@lo.service" >"$TMP/security.log" 2>&1
    exposure=$(sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*$/\1/p' "$TMP/security.log")
    check "systemd-analyze security rates it at most 2.0 (${exposure:-none})" \
        eval '[ -n "$exposure" ] && awk -v e="$exposure" "BEGIN { exit !(e <= 2.0) }"'
fi
check "/etc/default/trafcast is in place" test -s /etc/default/trafcast
check "/etc/logrotate.d/trafcast is in place" test -s /etc/logrotate.d/trafcast
check "copyright and changelog in /usr/share/doc/trafcast" eval \
    'test -s /usr/share/doc/trafcast/copyright && zcat /usr/share/doc/trafcast/changelog.gz |
     head -n 1 | grep -q "^trafcast ($version) "'

if command -v logrotate >/dev/null 2>&1; then
    echo "logrotate"
    check "logrotate -d reads the installed file without an error" eval \
        'logrotate -d -s "$TMP/lr.state" /etc/logrotate.d/trafcast >"$TMP/lr.log" 2>&1 &&
         ! grep -qi "error" "$TMP/lr.log" || { sed "s/^/    /" "$TMP/lr.log"; false; }'
    # The same rules on a copy of the state directory, written by the installed programs with
    # the unit's options: eth0 watches one station, eth1 two (a directory each). A forced
    # rotation renames forecast.txt alone; the four files (bounded by the program) and the
    # history stay as they are.
    sed "s|/var/lib/trafcast|$TMP/state|" /etc/logrotate.d/trafcast >"$TMP/lr.conf"
    S=$(build_station "$BUILD")
    # Three days of frames from 2023-11-14: 72 hour closes, each a set of forecasts.
    "$GENCAP" --seed 3 --seconds 259200 --rate 0.2 "$TMP/cap.pcap" || { echo "FAILED: gencap"; exit 1; }
    mkdir -p "$TMP/state/eth0" "$TMP/state/eth1"
    replay_as_unit() { # IFACE STATION...
        local iface=$1 s macs=()
        shift
        for s in "$@"; do macs+=(--mac "$s"); done
        /usr/bin/trafcast-replay --dir "$TMP/state/$iface" "${macs[@]}" --ipv6 --max-size 16M \
            --history "$TMP/state/$iface/" "$TMP/cap.pcap" 10 5 3 2 4 >/dev/null
    }
    replay_as_unit eth0 "$S"
    replay_as_unit eth1 "$S" 02:00:00:00:00:01
    files=("eth0/$S/forecast.txt" "eth1/$S/forecast.txt" "eth1/02:00:00:00:00:01/forecast.txt")
    kept() {
        (cd "$TMP/state" && find . -type f ! -name 'forecast.txt*' | sort | xargs md5sum)
    }
    kept_before=$(kept)
    forecasts_before=$(cd "$TMP/state" && cat "${files[@]}" | md5sum)
    check "the runs wrote the history and the forecasts in each station's place" eval \
        '(for f in "${files[@]}"; do [ -s "$TMP/state/$f" ] && [ -s "$TMP/state/${f%/*}/history.txt" ] || exit 1; done)'
    logrotate -f -s "$TMP/lr.state2" "$TMP/lr.conf" >"$TMP/lr2.log" 2>&1
    check "a forced rotation renames every forecast.txt to forecast.txt.1, none left in place" eval \
        '(for f in "${files[@]}"; do [ -s "$TMP/state/$f.1" ] && [ ! -e "$TMP/state/$f" ] || exit 1; done) ||
         { sed "s/^/    /" "$TMP/lr2.log"; find "$TMP/state" | sed "s/^/    /"; false; }'
    check "the rotated files hold every forecast line" \
        is "$(cd "$TMP/state" && for f in "${files[@]}"; do cat "$f.1"; done | md5sum)" "$forecasts_before"
    check "nothing else was touched: the four files, history.txt, history.txt.current as they were" \
        is "$(kept)" "$kept_before"
    check "the history files are among them" eval \
        'grep -q " ./eth0/$S/history.txt$" <<<"$kept_before" && grep -q " ./eth0/$S/history.txt.current$" <<<"$kept_before"'
else
    echo "  (logrotate not installed: its file not exercised)"
fi

echo "dpkg -r"
dpkg_retry -r trafcast >"$TMP/remove.log" 2>&1 || cat "$TMP/remove.log"
check "dpkg -r: only the configuration is left (rc)" eval '[ "$(status_of)" = rc ]'
check "every file of the package but the conffiles is gone" eval \
    'for path in $paths; do
         case $path in /etc/default/trafcast | /etc/logrotate.d/trafcast) continue ;; esac
         [ ! -e "$path" ] || { echo "    still there: $path"; exit 1; }; done'
check "/etc/default/trafcast and /etc/logrotate.d/trafcast stay" \
    eval 'test -s /etc/default/trafcast && test -s /etc/logrotate.d/trafcast'

echo "dpkg -P"
dpkg_retry -P trafcast >"$TMP/purge.log" 2>&1 || cat "$TMP/purge.log"
check "dpkg -P: the package is gone" eval '[ -z "$(status_of)" ] || [ "$(status_of)" = un ]'
check "the conffiles are gone too" \
    eval '[ ! -e /etc/default/trafcast ] && [ ! -e /etc/logrotate.d/trafcast ]'
[ -z "$(status_of)" ] && installed=0

finish
