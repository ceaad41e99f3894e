#!/usr/bin/env bash
# openwrt_test.sh: the OpenWrt package's procd init script (packaging/openwrt/files), run by
# busybox ash as on a router against a stand-in of the UCI and procd functions
# (tests/packaging/openwrt/stand-in.sh) that records every call, for a table of configurations:
# what instances it asks procd for, with which command, user, capabilities and respawn, what it
# refuses with a log line, and which triggers it sets. Also: the shipped /etc/config/trafcast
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
"mkdir -p /tmp/trafcast/lan/d85d4cf702fe
chown trafcast:trafcast /tmp/trafcast/lan/d85d4cf702fe
instance lan-d85d4cf702fe
set command|/bin/sh|-c|cd \"\$0\" && exec \"\$@\"|/tmp/trafcast/lan/d85d4cf702fe|/usr/sbin/trafcast|--mac|D8:5D:4C:F7:02:FE
mkdir -p /var/prometheus
ln -sfn /tmp/trafcast/lan/d85d4cf702fe/trafcast.prom /var/prometheus/trafcast-lan-d85d4cf702fe.prom
append command|--metrics|/tmp/trafcast/lan/d85d4cf702fe/trafcast.prom
mkdir -p /etc/trafcast
chown trafcast:trafcast /etc/trafcast
append command|--history|/etc/trafcast/lan-d85d4cf702fe.txt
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
CMD='/bin/sh -c cd "$0" \&\& exec "$@"'
CMD=${CMD//\\/}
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
	option ipv6 '1'
	option metrics 'off'
	option datadir '/tmp/tc'
CONF
case_init "three stations: three instances, each its own directory and history, --ipv6, no metrics" \
"lan-020000000001: $CMD /tmp/tc/lan/020000000001 /usr/sbin/trafcast --mac 02:00:00:00:00:01 --history /etc/trafcast/lan-020000000001.txt --ipv6 br-lan 2 4 2 2 3 $PARAMS
lan-020000000002: $CMD /tmp/tc/lan/020000000002 /usr/sbin/trafcast --mac 02:00:00:00:00:02 --history /etc/trafcast/lan-020000000002.txt --ipv6 br-lan 2 4 2 2 3 $PARAMS
lan-02000000000a: $CMD /tmp/tc/lan/02000000000a /usr/sbin/trafcast --mac 02:00:00:00:00:0a --history /etc/trafcast/lan-02000000000a.txt --ipv6 br-lan 2 4 2 2 3 $PARAMS
reload-trigger trafcast
interface-trigger lan"

cat >case.conf <<'CONF'
config interface 'lan'
	option network 'lan'
	list station '02:00:00:00:00:01'
	option metrics 'off'
config interface 'wifi'
	option device 'wlan1'
	list station '02:00:00:00:00:02'
	option history 'off'
	option metrics 'off'
CONF
case_init "two interfaces: the network's device and a device named; one without history" \
"lan-020000000001: $CMD /tmp/trafcast/lan/020000000001 /usr/sbin/trafcast --mac 02:00:00:00:00:01 --history /etc/trafcast/lan-020000000001.txt br-lan 10 5 3 2 4 $PARAMS
wifi-020000000002: $CMD /tmp/trafcast/wifi/020000000002 /usr/sbin/trafcast --mac 02:00:00:00:00:02 wlan1 10 5 3 2 4 $PARAMS
reload-trigger trafcast
interface-trigger lan"

cat >case.conf <<'CONF'
config interface 'lan'
	option network 'lan'
config interface 'guest'
	option network 'guest'
	list station 'd8:5d:4c'
	list station '02:00:00:00:00:03'
	option history 'off'
	option metrics 'off'
config interface 'wan'
	option network 'wan'
	list station '02:00:00:00:00:04'
CONF
case_init "a missing MAC, a malformed one, a network that is not up: one log line each" \
"logger -t trafcast -p daemon.err section 'lan': no station (list station 'xx:xx:xx:xx:xx:xx'); it starts nothing
logger -t trafcast -p daemon.err section 'guest': station 'd8:5d:4c' is not an Ethernet address xx:xx:xx:xx:xx:xx; it starts nothing
guest-020000000003: $CMD /tmp/trafcast/guest/020000000003 /usr/sbin/trafcast --mac 02:00:00:00:00:03 br-guest 10 5 3 2 4 $PARAMS
logger -t trafcast -p daemon.err section 'wan': no device (option device, or a network 'wan' that is up); it starts nothing
reload-trigger trafcast
interface-trigger lan
interface-trigger guest
interface-trigger wan"

echo "== the files the package installs"
check "the shipped /etc/config/trafcast starts nothing until enabled" \
    is "$(run_init "$FILES/trafcast.config" | folded | grep -Ev '^(mkdir|chown|ln) ')" \
    "reload-trigger trafcast
interface-trigger lan"
sed 's/option enabled .0./option enabled '"'1'"'/' "$FILES/trafcast.config" >enabled.conf
check "enabled, it watches its station on lan with the data in RAM, history on flash, metrics for node exporter" \
    eval 'run_init enabled.conf | grep -qxF "set command|/bin/sh|-c|cd \"\$0\" && exec \"\$@\"|/tmp/trafcast/lan/d85d4cf702fe|/usr/sbin/trafcast|--mac|d8:5d:4c:f7:02:fe" &&
          run_init enabled.conf | grep -qxF "ln -sfn /tmp/trafcast/lan/d85d4cf702fe/trafcast.prom /var/prometheus/trafcast-lan-d85d4cf702fe.prom" &&
          run_init enabled.conf | grep -qxF "append command|--history|/etc/trafcast/lan-d85d4cf702fe.txt"'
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
check "its conffiles name /etc/config/trafcast" \
    eval 'sed -n "/conffiles/,/^endef/p" "$MK" | grep -qx "/etc/config/trafcast"'
check "it installs every file of files/" eval \
    'for f in trafcast.init trafcast.config trafcast.capabilities.json; do
         grep -q "./files/$f " "$MK" || { echo "    not installed: $f"; exit 1; }; done'

finish
