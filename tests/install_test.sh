#!/usr/bin/env bash
# shellcheck shell=bash disable=SC2016,SC2034 # check runs the single-quoted commands with eval
# install_test.sh: cmake --install into a private prefix whose path holds a space, then checks
# what a user gets: the programs, the manual pages (rendered without a single groff warning) and
# the systemd unit and its helpers (verified by systemd-analyze where it exists, with one station
# and with three, else checked for its required keys; its exposure figure from systemd-analyze
# security is printed and may not exceed 2.0).
# Usage: bash tests/install_test.sh BUILD_DIR

# shellcheck source=script_lib.sh
. "$(dirname "$0")/script_lib.sh"
command -v cmake >/dev/null 2>&1 || skip "cmake is not installed"

make_tmpdir install
# A space and a % in the prefix: the unit must quote and escape the path it names.
P="$TMP/inst dir %n"

echo "cmake --install $BUILD --prefix $P"
cmake --install "$BUILD" --prefix "$P" >"$TMP/install.log" 2>&1 ||
    { cat "$TMP/install.log"; echo "FAILED: cmake --install"; exit 1; }

echo "programs"
for prog in trafcast trafcast-replay trafcast-report trafcast-plot trafcast-forecast; do
    check "bin/$prog is installed and executable" test -x "$P/bin/$prog"
done
check "the installed trafcast-replay runs (--help, exit 0)" \
    eval '"$P/bin/trafcast-replay" --help | grep -q "^usage: trafcast-replay"'

echo "manual pages"
MAN1=$P/share/man/man1
# Devices to render for: the terminal one, and the default (PostScript) where it is installed.
devices=(-Tutf8)
if groff -z /dev/null 2>/dev/null; then devices+=(""); fi
for page in trafcast trafcast-replay trafcast-report trafcast-plot trafcast-forecast; do
    f=$MAN1/$page.1
    check "man1/$page.1 is installed" test -s "$f"
    if command -v groff >/dev/null 2>&1; then
        for dev in "${devices[@]}"; do
            check "$page.1 renders with groff -man -ww -z ${dev:-(default device)}, no warnings" \
                eval '[ -z "$(groff -man -ww -z $dev "$f" 2>&1)" ]'
        done
        check "$page.1 has the sections a man page needs" eval \
            'out=$(groff -man -Tutf8 "$f" 2>/dev/null | sed "s/.\x08//g");
             (for s in NAME SYNOPSIS DESCRIPTION FILES "EXIT STATUS" EXAMPLES; do
                 grep -q "^$s" <<<"$out" || { echo "    no $s"; exit 1; }; done)'
    fi
    if command -v man >/dev/null 2>&1; then
        check "man -l $page.1 shows its NAME line" \
            eval 'MANPAGER=cat MANWIDTH=80 man -l "$f" 2>/dev/null | grep -q "$page \\?- "'
    fi
done
check "trafcast.1 says alltrafic.txt writes download before upload" \
    eval 'groff -man -Tutf8 "$MAN1/trafcast.1" 2>/dev/null | sed "s/.\x08//g" | tr -s " \n" " " |
          grep -q "except alltrafic.txt, which writes download first"'

echo "systemd unit"
UNIT=$P/lib/systemd/system/trafcast@.service
check "lib/systemd/system/trafcast@.service is installed" test -s "$UNIT"
# In ExecStart= the paths stand in double quotes, with % doubled (systemd's specifier sign).
QUOTED=\"${P//%/%%}/bin/trafcast\"
START=\"${P//%/%%}/libexec/trafcast/start\"
check "ExecStart runs the installed helper start on the installed program, both quoted" \
    grep -qxF "ExecStart=$START $QUOTED %I --dir /var/lib/trafcast/%I --metrics /run/trafcast/%I/trafcast.prom" "$UNIT"
MAC=$(build_station "$BUILD")
HELPER=\"${P//%/%%}/libexec/trafcast/metrics-link\"
check "the metrics link's helper is installed and executable" \
    test -x "$P/libexec/trafcast/metrics-link"
check "the command line's helper is installed and executable" \
    test -x "$P/libexec/trafcast/start"
check "the unit names the built-in address $MAC as the default station" \
    grep -q "default: the built-in address $MAC" "$UNIT"
for key in "StandardInput=null" "Restart=on-failure" "StateDirectory=trafcast/%I" \
    "WorkingDirectory=/var/lib/trafcast/%I" "EnvironmentFile=-/etc/default/trafcast-%I" \
    "Environment=TRAFCAST_IPV6=yes" "Environment=TRAFCAST_MAX_SIZE=16M" \
    "Environment=\"TRAFCAST_HISTORY=/var/lib/trafcast/%I/\"" \
    "BindsTo=sys-subsystem-net-devices-%i.device" "After=sys-subsystem-net-devices-%i.device" \
    "After=network.target time-sync.target" "Wants=time-sync.target" \
    "StartLimitIntervalSec=5min" "StartLimitBurst=5" \
    "RuntimeDirectory=trafcast/%I" "EnvironmentFile=-/etc/default/trafcast" \
    "Environment=\"TRAFCAST_METRICS_LINK=/var/lib/prometheus/node-exporter/trafcast-%I.prom\"" \
    "ExecStartPre=+-${HELPER} start %I \${TRAFCAST_METRICS_LINK}" \
    "ExecStopPost=+-${HELPER} stop %I" \
    "AmbientCapabilities=CAP_NET_RAW" "CapabilityBoundingSet=CAP_NET_RAW" \
    "WantedBy=multi-user.target" "WantedBy=sys-subsystem-net-devices-%i.device"; do
    check "unit sets $key" grep -qxF "$key" "$UNIT"
done
check "the run directory is not kept after a stop (its dynamic owner's uid is reused)" \
    eval '! grep -q "^RuntimeDirectoryPreserve=" "$UNIT"'
check "/etc/default/trafcast is read before /etc/default/trafcast-IFACE" eval \
    '[ "$(grep "^EnvironmentFile=" "$UNIT" | tr "\n" " ")" = \
       "EnvironmentFile=-/etc/default/trafcast EnvironmentFile=-/etc/default/trafcast-%I " ]'
check "the unit grants no capability but CAP_NET_RAW" \
    eval '! grep -v "^#" "$UNIT" | grep -o "CAP_[A-Z_]*" | grep -vqx CAP_NET_RAW'
check "the unit has [Unit], [Service] and [Install] and only key=value lines" eval \
    'awk '\''/^[[:space:]]*(#|$)/ { next }
            /^\[(Unit|Service|Install)\]$/ { seen[$0] = 1; next }
            /^[A-Za-z]+=/ { next }
            { print "    bad line: " $0; bad = 1 }
            END { exit bad || length(seen) != 3 }'\'' "$UNIT"'
if command -v systemd-analyze >/dev/null 2>&1; then
    mkdir -p "$TMP/verify"
    cp "$UNIT" "$TMP/verify/trafcast@eth0.service"
    # verify also finds the program at the quoted path, and the manual page it documents.
    check "systemd-analyze verify accepts an instance of the unit" eval \
        'MANPATH=$P/share/man systemd-analyze verify "$TMP/verify/trafcast@eth0.service" \
             >"$TMP/verify.log" 2>&1 || { sed "s/^/    /" "$TMP/verify.log"; false; }'
    # An instance watching three stations, its settings in a drop-in as an administrator's
    # /etc/default/trafcast-eth0 would give them.
    mkdir -p "$TMP/verify/trafcast@eth0.service.d"
    printf '%s\n' '[Service]' \
        'Environment="TRAFCAST_MACS=02:00:00:00:00:01 02:00:00:00:00:02 02:00:00:00:00:0a"' \
        'Environment=TRAFCAST_IPV6=no' >"$TMP/verify/trafcast@eth0.service.d/stations.conf"
    check "systemd-analyze verify accepts it with three stations (a drop-in)" eval \
        'MANPATH=$P/share/man systemd-analyze verify "$TMP/verify/trafcast@eth0.service" \
             >"$TMP/verify.log" 2>&1 || { sed "s/^/    /" "$TMP/verify.log"; false; }'
    systemd-analyze security --offline=yes "$TMP/verify/trafcast@eth0.service" \
        >"$TMP/security.log" 2>&1
    exposure=$(sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*$/\1/p' \
        "$TMP/security.log")
    echo "  systemd-analyze security: exposure ${exposure:-(none)} (at most 2.0)"
    grep '^✗' "$TMP/security.log" | sed 's/^/    /'
    check "systemd-analyze security rates the unit's exposure at most 2.0" \
        eval '[ -n "$exposure" ] && awk -v e="$exposure" "BEGIN { exit !(e <= 2.0) }"'
else
    echo "  (systemd-analyze not installed: syntax checks only)"
fi
# The documented default settings must be ones the program accepts: replay an empty capture
# file (a bare classic pcap header) with them.
args=$(sed -n 's/^Environment="TRAFCAST_ARGS=\([^"]*\)"$/\1/p' "$UNIT")
printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x01\x00\x00\x00' \
    >"$TMP/empty.pcap"
check "the default TRAFCAST_ARGS '$args' are five settings the program accepts" eval \
    '[ "$(wc -w <<<"$args")" -eq 5 ] &&
     (cd "$TMP" && "$P/bin/trafcast-replay" empty.pcap $args >/dev/null)'

echo "staged install (DESTDIR)"
DESTDIR=$TMP/stage cmake --install "$BUILD" >"$TMP/stage.log" 2>&1
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")
check "DESTDIR stages under the configured prefix; the unit names the final path" eval \
    'test -x "$TMP/stage$prefix/bin/trafcast-replay" &&
     grep -q "^ExecStart=\"${prefix//%/%%}/libexec/trafcast/start\" \"${prefix//%/%%}/bin/trafcast\" " \
         "$TMP/stage$prefix/lib/systemd/system/trafcast@.service"'

finish
