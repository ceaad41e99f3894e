#!/usr/bin/env bash
# shellcheck disable=SC2016 # check runs single-quoted commands with eval
# openwrt_init_test.sh: the OpenWrt package's init script, run as root in a router's root under
# chroot with busybox and the stand-ins of OpenWrt's shell libraries, uci and procd
# (tests/packaging/openwrt/router_lib.sh): what it asks procd for and what procd then runs (with
# the jail and without it: can the capture open?), how it reads uci's words and sections, what it
# refuses with one log line, that what another user of the router placed in /tmp or
# /var/prometheus changes nothing it makes, that start, restart and stop with a name touch that
# section alone, that a stop leaves no metrics behind, and the move of an older history.
# Usage: bash tests/packaging/openwrt_init_test.sh BUILD_DIR   (root; exits 77 without chroot)
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
# shellcheck source=openwrt/router_lib.sh
. "$(dirname "$0")/openwrt/router_lib.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root (chroot, mknod, files of other users)"
command -v busybox >/dev/null 2>&1 || skip "busybox is not installed"
command -v python3 >/dev/null 2>&1 || skip "python3 is not installed"
make_tmpdir openwrt-init
R=$TMP/root
# The directories of the packaged defaults as the init reaches them on OpenWrt, where /var is a
# link to /tmp (root's, so it is followed, and the paths are given with it resolved).
D=/tmp/run/trafcast
H=/etc/trafcast
P=/tmp/prometheus
M1=d8:5d:4c:f7:02:fe
M2=02:00:00:00:00:01
M3=02:00:00:00:00:0a
export NETWORK_DEVICES="lan=br-lan guest=br-guest"

# A new router, devices br-lan, br-guest and wlan1 present; CONFIG (standard input) its
# /etc/config/trafcast. ARGS go to router_make.
fresh() {
    rm -rf "$R"
    router_make "$R" "$@" || exit 1
    mkdir -p "$R/sys/class/net/"{br-lan,br-guest,wlan1}
    router_config "$R"
}

# The record of a start, folded: the instances procd runs, then the log lines.
started() {
    router_init "$R" start
    router_instances "$R"
    router_log "$R"
}

echo "== one station with every default, with procd's jail"
fresh <<CONF
config interface 'lan'
	option network 'lan'
	list station 'D8:5D:4C:F7:02:FE'
CONF
check "one instance: the station in lower case, 4M for its files, IPv6, the metrics, the history directory" \
    is "$(started)" \
    "lan: /usr/sbin/trafcast --dir $D/lan --max-size 4000000 --mac $M1 --ipv6 --metrics $D/lan/trafcast.prom --history $H/lan/ br-lan 10 5 3 2 4"
check "procd asked once, with \"set\"; it starts lan" is "$(router_calls "$R")" "set trafcast: lan
start lan"
check "procd runs it through ujail: user and group trafcast, the capabilities file, no new privileges, a read-only root, its two directories writable" \
    is "$(procd_exec "$R" lan)" \
    "/sbin/ujail -t 5 -n trafcast -U trafcast -G trafcast -C /etc/capabilities/trafcast.json -c -o -w $D/lan -w $H/lan -- /usr/sbin/trafcast --dir $D/lan --max-size 4000000 --mac $M1 --ipv6 --metrics $D/lan/trafcast.prom --history $H/lan/ br-lan 10 5 3 2 4"
check "so it holds CAP_NET_RAW: the capture opens" eval 'procd_can_capture "$R" lan || { echo "    $WHY"; false; }'
check "the jail shows nothing more: the program, the user files and resolv.conf read-only, no /proc, no /dev/log" \
    is "$(jail_view "$R" lan | grep '^ro ')" "ro /usr/sbin/trafcast
ro /etc/passwd
ro /etc/group
ro /etc/resolv.conf"
check "everything it writes is in a writable mount: --dir, the metrics file, --history" eval \
    'jail_has "$R" lan rw "$D/lan" && jail_has "$R" lan rw "$D/lan/trafcast.prom" && jail_has "$R" lan rw "$H/lan/x/history.txt" &&
     ! jail_has "$R" lan rw /etc/trafcast/wan'
check "respawned (3600 10 5), its standard error logged, bound to its device" \
    is "$(router_param "$R" lan respawn | tr '\n' ' ')/$(router_param "$R" lan stderr)/$(router_param "$R" lan netdev)" \
    "3600 10 5 /1/br-lan"
check "its directories are trafcast's, their parents root's" is \
    "$(stat -c '%u %a %n' "$R$D/lan" "$R$H/lan" "$R$D" "$R$H" | sed "s|$R||")" \
    "375 755 $D/lan
375 755 $H/lan
0 755 $D
0 755 $H"
check "the metrics link, in root's /var/prometheus, names the section's file" \
    is "$(stat -c '%u %U' "$R$P")/$(readlink "$R$P/trafcast-lan.prom")" "0 root/$D/lan/trafcast.prom"
check "nothing logged" is "$(router_log "$R")" ""
check "the triggers: the configuration and the network" is "$(cat "$R/record/triggers")" \
    "trigger config.change trafcast reload
trigger interface.* lan reload"

echo "== the same without procd's jail (no /sbin/ujail)"
fresh --no-ujail <<CONF
config interface 'lan'
	option network 'lan'
	list station 'D8:5D:4C:F7:02:FE'
CONF
check "the same command, and one line saying it runs as root" is "$(started)" \
    "lan: /usr/sbin/trafcast --dir $D/lan --max-size 4000000 --mac $M1 --ipv6 --metrics $D/lan/trafcast.prom --history $H/lan/ br-lan 10 5 3 2 4
notice section 'lan': /sbin/ujail is missing: the monitor runs as root (install procd-ujail to run it as trafcast with CAP_NET_RAW alone)"
check "no user, capabilities or jail asked for: procd runs it as root, which can capture" eval \
    'is "$(procd_exec "$R" lan | cut -d: -f1)" "uid 0 gid 0" && procd_can_capture "$R" lan &&
     ! router_param "$R" lan user >/dev/null && ! router_param "$R" lan capabilities >/dev/null'

echo "== uci's words for enabled, as OpenWrt's config_get_bool knows them"
for word in 1 on true yes enabled "" 0 off false no disabled False TRUE 2; do
    opt=""
    [ -z "$word" ] || opt="	option enabled '$word'"
    fresh <<CONF
config interface 'lan'
$opt
	option network 'lan'
	list station '$M1'
CONF
    case $word in
    1 | on | true | yes | enabled | "") want="lan" ;;
    0 | off | false | no | disabled) want="" ;;
    *) want="err section 'lan': option enabled '$word' is none of 1 on true yes enabled, 0 off false no disabled; it starts nothing" ;;
    esac
    check "enabled '${word:-(missing)}': ${want:-nothing started, nothing logged}" \
        is "$(router_init "$R" start >/dev/null; router_instances "$R" | cut -d: -f1; router_log "$R")" "$want"
done

echo "== sections without a name (uci add, LuCI): refused, naming what uci calls them"
fresh <<CONF
config interface 'wifi'
	option device 'wlan1'
	list station '$M2'

config interface
	option network 'lan'
	list station '$M1'
CONF
# uci names an unnamed section while parsing: cfg, its place (each section counts once, an unnamed
# one once more: the second section here is 3) and the low 16 bits of the djb hash of its type.
hash=5381
for c in i n t e r f a c e; do hash=$(((hash * 33 + $(printf '%d' "'$c")) % 4294967296)); done
anon=$(printf 'cfg%02x%04x' 3 $(((hash % 2147483648) % 65536)))
check "the named one starts; the other is refused by its uci name ($anon) with how to name it" \
    is "$(started)" "wifi: /usr/sbin/trafcast --dir $D/wifi --max-size 4000000 --mac $M2 --ipv6 --metrics $D/wifi/trafcast.prom --history $H/wifi/ wlan1 10 5 3 2 4
err section '$anon': interface section no. 2 has no name, and the one uci gives it changes with the file (its history and metrics would move): name it, as uci rename trafcast.@interface[1]=lan; uci commit trafcast; it starts nothing"
check "nothing made for it" test ! -e "$R$D/$anon"

echo "== values checked before procd is asked: a line each, the section left out, nothing made"
bad_case() {
    local what=$1 lines=$2 want=$3
    fresh <<CONF
config interface 'lan'
	option network 'lan'
$lines
CONF
    : >"$R/glob-me"
    check "$what" is "$(started)" "err section 'lan': $want; it starts nothing"
    check "  no directory made, procd asked for no instance" eval \
        'test ! -e "$R$D/lan" && test ! -e "$R$H/lan" && is "$(router_calls "$R")" "set trafcast:"'
}
bad_case "a glob in settings is a word, not file names" \
    "	list station '$M1'
	option settings '10 5 3 2 *'" "option settings '10 5 3 2 *': '*' is not a whole number"
bad_case "four settings" "	list station '$M1'
	option settings '10 5 3 2'" "option settings '10 5 3 2' is not five numbers (chunkint mavgint stochint stochintd bollint)"
bad_case "six settings" "	list station '$M1'
	option settings '10 5 3 2 4 1'" "option settings '10 5 3 2 4 1' is not five numbers (chunkint mavgint stochint stochintd bollint)"
bad_case "a setting that is not a number" "	list station '$M1'
	option settings '10 5 3x 2 4'" "option settings '10 5 3x 2 4': '3x' is not a whole number"
bad_case "a zero chunk length, which the monitor refuses" "	list station '$M1'
	option settings '0 5 3 2 4'" "option settings '0 5 3 2 4': chunkint, stochint and stochintd may not be 0"
bad_case "a size in words the monitor does not read" "	list station '$M1'
	option max_size '4MB'" "option max_size '4MB' is not a size (digits, then k, M, G, Ki, Mi or Gi)"
bad_case "a size that leaves each of two stations under 1k" "	list station '$M1'
	list station '$M2'
	option max_size '1999'" "option max_size '1999' leaves under 1k to each of its 2 stations"
bad_case "a malformed address beside a good one" "	list station '$M1'
	list station 'd8:5d:4c'" "'d8:5d:4c' is not an Ethernet address xx:xx:xx:xx:xx:xx"
bad_case "a station twice, in either case" "	list station '$M1'
	list station 'D8:5D:4C:F7:02:FE'" "$M1 is listed twice"
bad_case "no station" "" "no station (list station 'xx:xx:xx:xx:xx:xx', or option all_stations '1')"
bad_case "a relative datadir" "	list station '$M1'
	option datadir 'trafcast'" "option datadir 'trafcast' is not an absolute path of letters, digits and . _ - + /"
bad_case "a datadir with a blank, which procd's jail would split" "	list station '$M1'
	option datadir '/tmp/my data'" "option datadir '/tmp/my data' is not an absolute path of letters, digits and . _ - + /"
bad_case "a history going up with .." "	list station '$M1'
	option history '/etc/../tmp'" "option history '/etc/../tmp' is not an absolute path of letters, digits and . _ - + /"
bad_case "a word for ipv6 config_get_bool does not know" "	list station '$M1'
	option ipv6 'ja'" "option ipv6 'ja' is none of 1 on true yes enabled, 0 off false no disabled"
fresh <<CONF
config interface 'wan'
	option network 'wan'
	list station '$M1'
config interface 'dmz'
	option device 'eth9'
	list station '$M1'
CONF
check "a network that is not up, a device that is not there" is "$(started)" \
    "err section 'wan': no device: the network 'wan' is not up; it starts nothing
err section 'dmz': the device eth9 is not there; it starts nothing"

echo "== stations as uci set writes them (option) and as uci add_list does (list)"
fresh <<CONF
config interface 'lan'
	option network 'lan'
	option station '$M2'
config interface 'guest'
	option network 'guest'
	option station '$M2 $M3'
	option ipv6 'no'
	option history 'off'
	option metrics 'off'
CONF
check "one station in an option; two in one option, blank-separated: a --mac each, 4M shared" \
    is "$(started)" \
    "guest: /usr/sbin/trafcast --dir $D/guest --max-size 2000000 --mac $M2 --mac $M3 br-guest 10 5 3 2 4
lan: /usr/sbin/trafcast --dir $D/lan --max-size 4000000 --mac $M2 --ipv6 --metrics $D/lan/trafcast.prom --history $H/lan/ br-lan 10 5 3 2 4"

echo "== two sections, then start, restart and stop by name"
fresh <<CONF
config interface 'lan'
	option network 'lan'
	list station '$M1'
	list station '$M2'
	option settings '2 4 2 2 3'
	option max_size '1Mi'
config interface 'wifi'
	option device 'wlan1'
	list station '$M3'
	option ipv6 'off'
	option history 'off'
CONF
check "two instances: lan's two stations share 1Mi, wifi on its device without history or IPv6" \
    is "$(started)" \
    "lan: /usr/sbin/trafcast --dir $D/lan --max-size 524288 --mac $M1 --mac $M2 --ipv6 --metrics $D/lan/trafcast.prom --history $H/lan/ br-lan 2 4 2 2 3
wifi: /usr/sbin/trafcast --dir $D/wifi --max-size 4000000 --mac $M3 --metrics $D/wifi/trafcast.prom wlan1 10 5 3 2 4"
check "a metrics link each" is "$(readlink "$R$P/trafcast-lan.prom" "$R$P/trafcast-wifi.prom")" \
    "$D/lan/trafcast.prom
$D/wifi/trafcast.prom"
check "two stations are watched by the one process: lan's jail is wifi's, no /proc, no other program, no TMPDIR" \
    eval 'is "$(jail_view "$R" lan | grep -v "^rw ")" "$(jail_view "$R" wifi | grep -v "^rw ")" &&
          ! jail_has "$R" lan ro /proc && ! router_param "$R" lan env >/dev/null'
check "only lan's network has a trigger; wifi's device is procd's netdev" eval \
    'is "$(grep -c interface "$R/record/triggers")" 1 && is "$(router_param "$R" wifi netdev)" wlan1'
sed -i "s/option ipv6 'off'/option ipv6 'on'/" "$R/etc/config/trafcast"
: >"$R/record/calls"
router_init "$R" start wifi >/dev/null
check "start wifi: \"add\" with wifi alone; wifi restarted (its configuration changed), lan untouched" \
    is "$(router_calls "$R")" "add trafcast: wifi
restart wifi"
: >"$R/record/calls"
router_init "$R" restart wifi >/dev/null
check "restart wifi: procd deletes wifi alone, waits for it to end, starts it again" \
    is "$(router_calls "$R")" "delete trafcast wifi
stop wifi
sleep 1
exit wifi
add trafcast: wifi
start wifi"
check "lan's link and file stayed, wifi's are back" eval \
    'test -L "$R$P/trafcast-lan.prom" && test -f "$R$D/lan/trafcast.prom" && test -L "$R$P/trafcast-wifi.prom" && test -f "$R$D/wifi/trafcast.prom"'
: >"$R/record/calls"
router_init "$R" stop lan >/dev/null
router_time "$R"
check "stop lan: lan's instance ended, its link and metrics file gone; wifi's stay" eval \
    'test ! -e "$R$P/trafcast-lan.prom" && test ! -e "$R$D/lan/trafcast.prom" &&
     test -L "$R$P/trafcast-wifi.prom" && test -f "$R$D/wifi/trafcast.prom" && is "$(router_instances "$R" | cut -d: -f1)" wifi'
router_init "$R" start >/dev/null
sed -i "s/option device 'wlan1'/option device 'wlan1'\n\toption enabled '0'/" "$R/etc/config/trafcast"
router_init "$R" reload >/dev/null
router_time "$R"
check "wifi disabled and the service reloaded: wifi stopped, its link and file gone once it ended; lan runs on" eval \
    'is "$(router_instances "$R" | cut -d: -f1)" lan && test ! -e "$R$P/trafcast-wifi.prom" && test ! -e "$R$D/wifi/trafcast.prom" &&
     test -L "$R$P/trafcast-lan.prom" && test -f "$R$D/lan/trafcast.prom"'
router_init "$R" stop >/dev/null
router_time "$R"
check "stop: nothing runs, and no metrics link or file is left, even after the monitor's last rewrite" eval \
    'is "$(router_instances "$R")" "" && is "$(ls -A "$R$P")" "" &&
     is "$(find "$R$D" -name "*.prom")" "" && is "$(ls -A "$R/tmp/run/trafcast.init")" ""'

echo "== what another user placed in /tmp and /var/prometheus (mallory, uid 1000)"
# planted WHAT SETUP OPTION WANT: a section with datadir /tmp/trafcast (the older default) and
# the option line given, after SETUP ran in the root; WANT is its log.
planted() {
    local what=$1 setup=$2 option=$3 want=$4 before
    fresh <<CONF
config interface 'lan'
	option network 'lan'
	list station '$M1'
	option datadir '/tmp/trafcast'
$option
CONF
    (cd "$R" && eval "$setup")
    before=$(cd "$R" && find etc -printf '%U %m %p\n' | grep -v ' etc/trafcast' | sort)
    router_init "$R" start >/dev/null
    check "$what" is "$(router_log "$R")" "$want"
    check "  /etc, where each planted link leads, as it was (the history aside)" is \
        "$(cd "$R" && find etc -printf '%U %m %p\n' | grep -v ' etc/trafcast' | sort)" "$before"
}
planted "/tmp/trafcast a link to /etc: refused" \
    'ln -s /etc tmp/trafcast && chown -h 1000:1000 tmp/trafcast' "" \
    "err section 'lan': unsafe datadir: /tmp/trafcast is a link of uid 1000; it starts nothing"
planted "/tmp/trafcast a directory of mallory's: refused" \
    'mkdir tmp/trafcast && chown 1000 tmp/trafcast' "" \
    "err section 'lan': unsafe datadir: /tmp/trafcast belongs to uid 1000, not root; it starts nothing"
planted "/tmp/trafcast root's but open to all (0777): refused" \
    'mkdir -m 0777 tmp/trafcast' "" \
    "err section 'lan': unsafe datadir: /tmp/trafcast may be written by others; it starts nothing"
planted "/tmp/trafcast root's and sticky, its lan a link of mallory's to /etc: refused, /etc not chowned" \
    'mkdir -m 1777 tmp/trafcast && ln -s /etc tmp/trafcast/lan && chown -h 1000 tmp/trafcast/lan' "" \
    "err section 'lan': unsafe datadir: /tmp/trafcast/lan is not a directory (uid 1000); it starts nothing"
planted "/tmp/trafcast/lan a directory of mallory's in a sticky one: refused" \
    'mkdir -m 1777 tmp/trafcast && mkdir tmp/trafcast/lan && chown 1000 tmp/trafcast/lan' "" \
    "err section 'lan': unsafe datadir: /tmp/trafcast/lan belongs to uid 1000, neither root nor trafcast; it starts nothing"
planted "/var/prometheus a link of mallory's to /etc: the monitor starts, no link made there" \
    'ln -s /etc tmp/prometheus && chown -h 1000 tmp/prometheus' "" \
    "notice section 'lan': no metrics link: /tmp/prometheus is a link of uid 1000 (the metrics are in /tmp/trafcast/lan/trafcast.prom)"
planted "/var/prometheus a directory of mallory's: no link made in it" \
    'mkdir tmp/prometheus && chown 1000 tmp/prometheus' "" \
    "notice section 'lan': no metrics link: /tmp/prometheus belongs to uid 1000, not root (the metrics are in /tmp/trafcast/lan/trafcast.prom)"
planted "a history directory behind a link of mallory's: refused" \
    'ln -s /etc tmp/h && chown -h 1000 tmp/h' "	option history '/tmp/h/trafcast'" \
    "err section 'lan': unsafe history: /tmp/h is a link of uid 1000; it starts nothing"
planted "/tmp/trafcast as an older init left it (root's, lan trafcast's): taken as it is" \
    'mkdir -m 0755 tmp/trafcast && mkdir tmp/trafcast/lan && chown 375:375 tmp/trafcast/lan' "" ""
check "  and started" is "$(router_instances "$R" | cut -d' ' -f1-4)" "lan: /usr/sbin/trafcast --dir /tmp/trafcast/lan"

echo "== files a monitor running as root left, once the jail is there"
fresh <<CONF
config interface 'lan'
	option network 'lan'
	list station '$M1'
	list station '$M2'
CONF
mkdir -p "$R$D/lan/$M2"
echo "1 2 3" >"$R$D/lan/alltrafic.txt"
echo "1 2" >"$R$D/lan/$M2/zintr.txt"
echo "root's secret" >"$R/etc/secret"
ln "$R/etc/secret" "$R$D/lan/secret"
ln -s /etc/passwd "$R$D/lan/passwd"
router_init "$R" start >/dev/null
check "its files and station directory go to trafcast, so that the jailed monitor can write on" is \
    "$(stat -c '%u %n' "$R$D/lan/alltrafic.txt" "$R$D/lan/$M2" "$R$D/lan/$M2/zintr.txt" | sed "s|$R$D/||")" \
    "375 lan/alltrafic.txt
375 lan/$M2
375 lan/$M2/zintr.txt"
check "a hard link to a file of root's elsewhere, and a link, are not handed over" is \
    "$(stat -c '%u' "$R/etc/secret" "$R/etc/passwd" | tr '\n' ' ')$(stat -c '%u' "$R$D/lan/passwd")" "0 0 0"

echo "== a history kept by an older init in HISTORY/SECTION/history.txt (one station)"
fresh <<CONF
config interface 'lan'
	option network 'lan'
	list station '$M1'
CONF
mkdir -p "$R$H/lan/$M2"
printf 'old hours\n' >"$R$H/lan/history.txt"
printf 'hour in progress\n' >"$R$H/lan/history.txt.current"
printf 'forecasts\n' >"$R$H/lan/forecast.txt"
printf 'other station\n' >"$R$H/lan/$M2/history.txt"
chown -R 375:375 "$R$H/lan"
# The older monitor still runs (an upgrade): procd knows it.
mkdir -p "$R/record/procd"
printf 'command /usr/sbin/trafcast\ncommand --history\ncommand %s\n' "$H/lan/history.txt" >"$R/record/procd/lan"
check "moved into HISTORY/lan/MAC/, said once" is "$(router_init "$R" start >/dev/null; router_log "$R")" \
    "notice section 'lan': its history moved from $H/lan/ to $H/lan/$M1/, where the monitor keeps each station's"
check "the running monitor stopped and ended before the move, then the new one started" is "$(router_calls "$R")" \
    "delete trafcast lan
stop lan
sleep 1
exit lan
set trafcast: lan
start lan"
check "every file moved, contents and owner kept; another station's directory left alone" is \
    "$(cd "$R$H/lan" && find . -type f -printf '%u %p ' -exec cat {} \; | sort)" \
    "375 ./$M2/history.txt other station
375 ./$M1/forecast.txt forecasts
375 ./$M1/history.txt old hours
375 ./$M1/history.txt.current hour in progress"
check "the station's directory is trafcast's, nothing left beside HISTORY" eval \
    'is "$(stat -c %u "$R$H/lan/$M1")" 375 && is "$(ls -A "$R$H")" lan'
fresh <<CONF
config interface 'lan'
	option network 'lan'
	list station '$M1'
	list station '$M2'
CONF
mkdir -p "$R$H/lan"
printf 'old hours\n' >"$R$H/lan/history.txt"
check "with two stations it cannot tell whose: left, and said" is "$(router_init "$R" start >/dev/null; router_log "$R")" \
    "notice section 'lan': $H/lan/history.txt, the history an older monitor kept of the section's one station, stays there: move it into $H/lan/MAC/ for its station"

echo "== every station, a RAM budget, local time"
fresh <<CONF
config interface 'lan'
	option network 'lan'
	option all_stations '1'
	list ignore '02:00:00:00:00:FF'
CONF
echo "AA:BB:CC:00:00:01" >"$R/sys/class/net/br-lan/address"
check "all_stations: --all-stations, at most 64, the one ignored and the device's own address (out of the jail's sight); 4M shared by 64: 62500 each" \
    is "$(started)" \
    "lan: /usr/sbin/trafcast --dir $D/lan --max-size 62500 --ipv6 --metrics $D/lan/trafcast.prom --history $H/lan/ --all-stations --max-stations 64 --ignore 02:00:00:00:00:ff --ignore aa:bb:cc:00:00:01 br-lan 10 5 3 2 4"
for bad in 0 4097 12x; do
    sed -i "/max_stations/d; s/option all_stations '1'/option all_stations '1'\n\toption max_stations '$bad'/" "$R/etc/config/trafcast"
    : >"$R/record/log"
    check "  max_stations '$bad': refused (the monitor takes 1 to 4096)" is "$(started)" \
        "err section 'lan': option max_stations '$bad' is not a whole number from 1 to 4096; it starts nothing"
done
fresh <<CONF
config interface 'lan'
	option network 'lan'
	list station '$M1'
CONF
printf 'CET-1CEST,M3.5.0,M10.5.0/3\n' >"$R/etc/TZ"
router_init "$R" start >/dev/null
check "/etc/TZ passed as TZ, through the jail (-e TZ)" eval \
    'is "$(router_param "$R" lan env)" "TZ=CET-1CEST,M3.5.0,M10.5.0/3" && procd_exec "$R" lan | grep -q " -e TZ "'

echo "== the files the package installs"
fresh <"$ROUTER_PACKAGE/files/trafcast.config"
check "the shipped /etc/config/trafcast starts nothing until enabled, and says nothing" is "$(started)" ""
sed -i "s/option enabled '0'/option enabled '1'/" "$R/etc/config/trafcast"
check "enabled, it watches its station on lan with the defaults above" is "$(started)" \
    "lan: /usr/sbin/trafcast --dir $D/lan --max-size 4000000 --mac $M1 --ipv6 --metrics $D/lan/trafcast.prom --history $H/lan/ br-lan 10 5 3 2 4"
check "in an image being built (IPKG_INSTROOT set), config_load loads nothing: no instance" eval \
    'rm -rf "$R/record/procd"; env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin IPKG_INSTROOT=/ chroot "$R" /etc/init.d/trafcast start >/dev/null 2>&1;
     is "$(router_calls "$R" | tail -n 1)" "set trafcast:"'
check "the init script is valid for busybox ash (ash -n)" busybox ash -n "$ROUTER_PACKAGE/files/trafcast.init"
check "the capabilities file grants CAP_NET_RAW in every set, and nothing else" \
    is "$(caps_granted "$ROUTER_PACKAGE/files/trafcast.capabilities.json")/$(python3 -c 'import json, sys
d = json.load(open(sys.argv[1])); print(sorted({c for v in d.values() for c in v}))' "$ROUTER_PACKAGE/files/trafcast.capabilities.json")" \
    "CAP_NET_RAW/['CAP_NET_RAW']"
check "sysupgrade keeps the history directory" is "$(cat "$ROUTER_PACKAGE/files/trafcast.keep")" "$H/"

finish
