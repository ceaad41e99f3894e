#!/usr/bin/env bash
# openwrt_test.sh: the OpenWrt package's procd init script (packaging/openwrt/files), run by
# busybox ash as on a router against a stand-in of the UCI and procd functions
# (tests/packaging/openwrt/stand-in.sh) that records every call, for a table of configurations:
# what instances it asks procd for (one per section, all its stations on one command line), with
# which command, user, capabilities and respawn, what it refuses with a log line, and which
# triggers it sets. Also: the shipped /etc/config/trafcast
# loads and starts nothing until enabled, and the capabilities file is JSON granting CAP_NET_RAW
# alone.
# Usage: bash tests/packaging/openwrt_test.sh BUILD_DIR   (exits 77 without busybox)
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
SRC=$(cd "$(dirname "$0")/../.." && pwd)
command -v busybox >/dev/null 2>&1 || skip "busybox is not installed"
busybox ash -c 'exit 0' 2>/dev/null || skip "this busybox has no ash"
make_tmpdir openwrt
FILES=$SRC/packaging/openwrt/files
STANDIN=$SRC/tests/packaging/openwrt

# Runs the init's start and its triggers on the configuration CONFIG (a file in UCI syntax);
# the record goes to standard output.
run_init() {
    mkdir -p "$TMP/uci"
    cp "$1" "$TMP/uci/trafcast"
    : >"$TMP/record"
    RECORD=$TMP/record UCI_CONFIG_DIR=$TMP/uci IPKG_INSTROOT=$STANDIN \
        NETWORK_DEVICES="lan=br-lan guest=br-guest" \
        busybox ash -c '. "$1/stand-in.sh"; . "$2"; start_service; service_triggers' \
        ash "$STANDIN" "$FILES/trafcast.init" 2>"$TMP/ash.err" || echo "status $?"
    cat "$TMP/ash.err" "$TMP/record"
}

# The record folded: one line per instance (NAME: the command, then the other parameters), the
# log lines, the triggers; mkdir, chown and ln as they are.
folded() {
    awk '
        /^instance / { name = $2; cmd = ""; rest = ""; next }
        /^set command\|/ { cmd = substr($0, 13); next }
        /^append command\|/ { cmd = cmd "|" substr($0, 16); next }
        /^set / { rest = rest " " substr($0, 5); next }
        /^close$/ { gsub(/\|/, " ", cmd); gsub(/\|/, " ", rest); print name ": " cmd " /" rest; next }
        { print }'
}

cat >one.conf <<'CONF'
config interface 'lan'
	option network 'lan'
	list station 'D8:5D:4C:F7:02:FE'
CONF
echo "== one station, every default"
check "its record: the directories, the link, one instance, the triggers" is "$(run_init one.conf)" \
"mkdir -p /tmp/trafcast/lan
chown trafcast:trafcast /tmp/trafcast/lan
instance lan
set command|/usr/sbin/trafcast|--dir|/tmp/trafcast/lan|--max-size|4M
append command|--mac|D8:5D:4C:F7:02:FE
append command|--ipv6
mkdir -p /var/prometheus
ln -sfn /tmp/trafcast/lan/trafcast.prom /var/prometheus/trafcast-lan.prom
append command|--metrics|/tmp/trafcast/lan/trafcast.prom
mkdir -p /etc/trafcast/lan
chown trafcast:trafcast /etc/trafcast/lan
append command|--history|/etc/trafcast/lan/history.txt
append command|br-lan|10|5|3|2|4
set user|trafcast
set capabilities|/etc/capabilities/trafcast.json
set respawn|3600|10|5
set stderr|1
close
reload-trigger trafcast
interface-trigger lan"

# The table: a configuration, then what its folded record holds (the instances' commands, the
# log lines, the triggers), with mkdir, chown and ln left out.
case_init() {
    local name=$1 want=$2
    check "$name" is "$(run_init "$TMP/case.conf" | folded | grep -Ev '^(mkdir|chown|ln) ')" "$want"
}
PARAMS='/ user trafcast capabilities /etc/capabilities/trafcast.json respawn 3600 10 5 stderr 1'

cat >case.conf <<'CONF'
config interface 'lan'
	option enabled '0'
	option network 'lan'
	list station 'd8:5d:4c:f7:02:fe'
CONF
case_init "disabled: no instance, the triggers all the same" \
"reload-trigger trafcast
interface-trigger lan"

cat >case.conf <<'CONF'
config interface 'lan'
	option network 'lan'
	list station '02:00:00:00:00:01'
	list station '02:00:00:00:00:02'
	list station '02:00:00:00:00:0a'
	option settings '2 4 2 2 3'
	option ipv6 '0'
	option metrics 'off'
	option datadir '/tmp/tc'
	option max_size '1Mi'
CONF
case_init "three stations: one instance, one capture, a --mac each in order, no IPv6, no metrics" \
"lan: /usr/sbin/trafcast --dir /tmp/tc/lan --max-size 1Mi --mac 02:00:00:00:00:01 --mac 02:00:00:00:00:02 --mac 02:00:00:00:00:0a --history /etc/trafcast/lan/history.txt br-lan 2 4 2 2 3 $PARAMS
reload-trigger trafcast
interface-trigger lan"

cat >case.conf <<'CONF'
config interface 'lan'
	option network 'lan'
	list station '02:00:00:00:00:01'
	list station '02:00:00:00:00:03'
config interface 'wifi'
	option device 'wlan1'
	list station '02:00:00:00:00:02'
	option ipv6 'off'
	option history 'off'
CONF
case_init "two interfaces: the network's device and a device named; one without history or IPv6" \
"lan: /usr/sbin/trafcast --dir /tmp/trafcast/lan --max-size 4M --mac 02:00:00:00:00:01 --mac 02:00:00:00:00:03 --ipv6 --metrics /tmp/trafcast/lan/trafcast.prom --history /etc/trafcast/lan/history.txt br-lan 10 5 3 2 4 $PARAMS
wifi: /usr/sbin/trafcast --dir /tmp/trafcast/wifi --max-size 4M --mac 02:00:00:00:00:02 --metrics /tmp/trafcast/wifi/trafcast.prom wlan1 10 5 3 2 4 $PARAMS
reload-trigger trafcast
interface-trigger lan"
check "one metrics link per interface, none per station" \
    is "$(run_init "$TMP/case.conf" | grep '^ln ')" \
    "ln -sfn /tmp/trafcast/lan/trafcast.prom /var/prometheus/trafcast-lan.prom
ln -sfn /tmp/trafcast/wifi/trafcast.prom /var/prometheus/trafcast-wifi.prom"

cat >case.conf <<'CONF'
config interface 'lan'
	option network 'lan'
config interface 'guest'
	option network 'guest'
	list station 'd8:5d:4c'
	list station '02:00:00:00:00:03'
	option history 'off'
	option metrics 'off'
config interface 'dmz'
	option device 'eth9'
	list station '02:00:00:00:00:05:06'
config interface 'wan'
	option network 'wan'
	list station '02:00:00:00:00:04'
CONF
case_init "a missing MAC, a malformed one beside a good one, only a malformed one, a network that is not up: a log line each" \
"logger -t trafcast -p daemon.err section 'lan': no station (list station 'xx:xx:xx:xx:xx:xx'); it starts nothing
logger -t trafcast -p daemon.err section 'guest': station 'd8:5d:4c' is not an Ethernet address xx:xx:xx:xx:xx:xx; left out
guest: /usr/sbin/trafcast --dir /tmp/trafcast/guest --max-size 4M --mac 02:00:00:00:00:03 --ipv6 br-guest 10 5 3 2 4 $PARAMS
logger -t trafcast -p daemon.err section 'dmz': station '02:00:00:00:00:05:06' is not an Ethernet address xx:xx:xx:xx:xx:xx; left out
logger -t trafcast -p daemon.err section 'dmz': no station (list station 'xx:xx:xx:xx:xx:xx'); it starts nothing
logger -t trafcast -p daemon.err section 'wan': no device (option device, or a network 'wan' that is up); it starts nothing
reload-trigger trafcast
interface-trigger lan
interface-trigger guest
interface-trigger wan"
check "a refused section makes no directory" \
    eval '! run_init "$TMP/case.conf" | grep -E "^(mkdir|chown) .*/(lan|dmz|wan)\$"'

echo "== the files the package installs"
check "the shipped /etc/config/trafcast starts nothing until enabled" \
    is "$(run_init "$FILES/trafcast.config" | folded | grep -Ev '^(mkdir|chown|ln) ')" \
    "reload-trigger trafcast
interface-trigger lan"
sed 's/option enabled .0./option enabled '"'1'"'/' "$FILES/trafcast.config" >enabled.conf
check "enabled, it watches its station on lan with the data in RAM, history on flash, metrics for node exporter" \
    is "$(run_init enabled.conf | folded | grep -Ev '^(mkdir|chown|ln) ' | head -n 1)" \
    "lan: /usr/sbin/trafcast --dir /tmp/trafcast/lan --max-size 4M --mac d8:5d:4c:f7:02:fe --ipv6 --metrics /tmp/trafcast/lan/trafcast.prom --history /etc/trafcast/lan/history.txt br-lan 10 5 3 2 4 $PARAMS"
check "the init script is valid for busybox ash (ash -n)" busybox ash -n "$FILES/trafcast.init"
if command -v python3 >/dev/null 2>&1; then
    caps() {
        python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
sets = ("bounding", "effective", "permitted", "inheritable", "ambient")
sys.exit(0 if sorted(d) == sorted(sets) and all(d[s] == ["CAP_NET_RAW"] for s in sets) else 1)' \
            "$FILES/trafcast.capabilities.json"
    }
    check "the capabilities file is JSON granting CAP_NET_RAW in every set, nothing else" caps
fi
MK=$SRC/packaging/openwrt/Makefile
check "the feed Makefile: CMake, libpcap and libstdc++, tests and benchmarks off, /usr/sbin" eval \
    'grep -q "^include \$(INCLUDE_DIR)/cmake.mk$" "$MK" &&
     grep -qx "  DEPENDS:=+libpcap +libstdcpp" "$MK" &&
     grep -q -- "-DTRAFCAST_TESTS=OFF" "$MK" && grep -q -- "-DTRAFCAST_BENCH=OFF" "$MK" &&
     grep -q "/usr/sbin/trafcast\$" "$MK"'
check "trafcast-replay beside it in /usr/sbin (a section with several stations runs one each)" \
    grep -q "/usr/bin/trafcast-replay \$(1)/usr/sbin/trafcast-replay\$" "$MK"
check "its conffiles name /etc/config/trafcast" \
    eval 'sed -n "/conffiles/,/^endef/p" "$MK" | grep -qx "/etc/config/trafcast"'
check "it installs every file of files/" eval \
    'for f in trafcast.init trafcast.config trafcast.capabilities.json; do
         grep -q "./files/$f " "$MK" || { echo "    not installed: $f"; exit 1; }; done'

finish
