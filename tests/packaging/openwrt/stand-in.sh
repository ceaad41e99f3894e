# shellcheck shell=sh
# stand-in.sh: what an OpenWrt init script finds around it, small enough to read: the UCI
# functions of /lib/functions.sh (a config file in UCI syntax is shell once config, option and
# list are functions, which is how OpenWrt loads it too), procd's instance functions, logger,
# and the commands an init runs as root. Every procd call, log line and command is written to
# $RECORD, one line each, for the test to compare. Sourced by openwrt_test.sh under busybox ash.

record() {
	echo "$*" >>"$RECORD"
}

# UCI: sections in the order of the file; option NAME of section S is CONFIG_S_NAME, a list's
# values are CONFIG_S_NAME_ITEM1... and their count CONFIG_S_NAME_LENGTH.
CONFIG_SECTIONS=""
CONFIG_SECTION=""
config() {
	CONFIG_SECTION=$2
	CONFIG_SECTIONS="$CONFIG_SECTIONS $2"
	eval "CONFIG_${2}_TYPE=\$1"
}
option() {
	eval "CONFIG_${CONFIG_SECTION}_$1=\$2"
}
list() {
	local n
	eval "n=\${CONFIG_${CONFIG_SECTION}_$1_LENGTH:-0}"
	n=$((n + 1))
	eval "CONFIG_${CONFIG_SECTION}_$1_LENGTH=$n"
	eval "CONFIG_${CONFIG_SECTION}_$1_ITEM$n=\$2"
	eval "CONFIG_${CONFIG_SECTION}_$1=\"\${CONFIG_${CONFIG_SECTION}_$1:+\${CONFIG_${CONFIG_SECTION}_$1} }\$2\""
}
config_load() {
	CONFIG_SECTIONS=""
	. "$UCI_CONFIG_DIR/$1"
}
# As OpenWrt's: the default stands for an option that is missing or empty (UCI cannot hold an
# empty option: setting one to '' deletes it).
config_get() {
	eval "$1=\${CONFIG_${2}_$3:-\${4-}}"
}
config_get_bool() {
	local _b
	config_get _b "$2" "$3" "${4-0}"
	case $_b in
		1 | on | true | yes | enabled) _b=1 ;;
		*) _b=0 ;;
	esac
	eval "$1=$_b"
}
config_foreach() {
	local function=$1 type=$2 section section_type
	shift 2
	for section in $CONFIG_SECTIONS; do
		eval "section_type=\$CONFIG_${section}_TYPE"
		[ "$section_type" = "$type" ] && "$function" "$section" "$@"
	done
}
config_list_foreach() {
	local section=$1 option=$2 function=$3 n i value
	shift 3
	eval "n=\${CONFIG_${section}_${option}_LENGTH:-0}"
	i=1
	while [ "$i" -le "$n" ]; do
		eval "value=\$CONFIG_${section}_${option}_ITEM$i"
		"$function" "$value" "$@"
		i=$((i + 1))
	done
}

# procd: each call as one line, its arguments separated by '|' so that words stay visible.
joined() {
	local out="" arg
	for arg in "$@"; do out="$out|$arg"; done
	echo "${out#|}"
}
procd_open_instance() { record "instance $1"; }
procd_set_param() { record "set $(joined "$@")"; }
procd_append_param() { record "append $(joined "$@")"; }
procd_close_instance() { record "close"; }
procd_add_reload_trigger() { record "reload-trigger $*"; }
procd_add_reload_interface_trigger() { record "interface-trigger $*"; }

logger() { record "logger $*"; }
mkdir() { record "mkdir $*"; }
chown() { record "chown $*"; }
ln() { record "ln $*"; }
