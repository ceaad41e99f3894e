# shellcheck shell=sh disable=SC2034,SC3043
# /lib/functions/procd.sh of the test's router root: procd's shell interface as an init script
# meets it, with procd itself played by the files under /record:
# - the message an init builds behaves as OpenWrt's (jshn, in the shell's own variables): a
#   parameter set twice keeps the last value, procd_append_param adds to it, a type procd does
#   not know is dropped without a word, jail mounts outside a jail are dropped, the paths and
#   flags of procd_add_jail and procd_add_jail_mount are split and globbed as `for a in $@` does,
#   respawn without values takes 3600 5 5, and procd_kill in the middle of a message wipes it
#   (both live in procd's one namespace) unless it runs in a subshell;
# - procd_close_service sends it: "set" (from rc.common's start without a name) replaces the
#   service's instances, stopping the ones it leaves out, "add" (start NAME) touches only those
#   it names; an instance whose configuration changed is restarted, an unchanged one left alone;
# - a stopped instance does not end at once: it ends, and rewrites its metrics file one last time
#   as trafcast does, only once time has passed (a sleep, see /bin/sleep, or the end of the test);
# - procd_running is true for a started instance until it has ended.
# /record/calls lists what procd was asked and did, one line each; /record/procd/INSTANCE holds
# each instance procd runs, as "key value" lines (arrays one line per element).

PROCD_RECORD=${PROCD_RECORD:-/record}
_PROCD_MSG=""
_PROCD_SERVICE=""
_PROCD_INSTANCE=""
_PROCD_INSTANCE_SEQ=0

_procd_record() {
	echo "$*" >>"$PROCD_RECORD/calls"
}

# Lines of the message: "INSTANCE<tab>KEY<tab>VALUE"; TAB is a tab.
TAB="	"
_procd_put() {
	_PROCD_MSG="$_PROCD_MSG$_PROCD_INSTANCE$TAB$1$TAB$2$N"
}
_procd_drop() {
	_PROCD_MSG=$(printf '%s' "$_PROCD_MSG" | grep -v "^$_PROCD_INSTANCE$TAB$1$TAB")
	[ -n "$_PROCD_MSG" ] && _PROCD_MSG="$_PROCD_MSG$N"
}
_procd_has() {
	printf '%s' "$_PROCD_MSG" | grep -q "^$_PROCD_INSTANCE$TAB$1$TAB"
}

procd_lock() { :; }

procd_open_service() {
	_PROCD_SERVICE="$1"
	_PROCD_INSTANCE_SEQ=0
	_PROCD_INSTANCE=""
	_PROCD_MSG=""
}

procd_open_instance() {
	_PROCD_INSTANCE_SEQ=$((_PROCD_INSTANCE_SEQ + 1))
	_PROCD_INSTANCE="${1:-instance$_PROCD_INSTANCE_SEQ}"
	_procd_put open ""
}

_procd_add() {
	local type="$1"
	shift
	case "$type" in
	env | data | limits)
		while [ -n "$1" ]; do
			_procd_put "$type" "$1"
			shift
		done
		;;
	command | netdev | file | respawn | watch | watchdog)
		[ $# -gt 0 ] || _procd_put "$type" ""
		while [ "$#" -gt 0 ]; do
			_procd_put "$type" "$1"
			shift
		done
		;;
	error) _procd_put error "$*" ;;
	nice | term_timeout | reload_signal) _procd_put "$type" "$1" ;;
	pidfile | user | group | seccomp | capabilities | facility | extroot | overlaydir | tmpoverlaysize)
		_procd_put "$type" "$1"
		;;
	stdout | stderr | no_new_privs) _procd_put "$type" "$1" ;;
	*) return 0 ;;
	esac
}

procd_set_param() {
	_procd_drop "$1"
	_procd_add "$@"
}

procd_append_param() {
	if _procd_has "$1"; then
		# An array given no value at first holds an empty item: procd never saw it.
		_PROCD_MSG=$(printf '%s' "$_PROCD_MSG" | grep -v "^$_PROCD_INSTANCE$TAB$1$TAB\$")$N
		_procd_add "$@"
	else
		procd_set_param "$@"
	fi
}

procd_add_jail() {
	local a
	_procd_put jail.name "$1"
	shift
	# shellcheck disable=SC2068 # as procd.sh: split and globbed
	for a in $@; do
		case $a in
		log | ubus | procfs | sysfs | ronly | requirejail | netns | userns | cgroupsns)
			_procd_put jail "$a"
			;;
		esac
	done
}

_procd_mount() {
	local rw="$1" a
	shift
	_procd_has jail.name || return 0
	# shellcheck disable=SC2068 # as procd.sh: split and globbed
	for a in $@; do
		_procd_put jail.mount "$a $rw"
	done
}
procd_add_jail_mount() { _procd_mount 0 "$@"; }
procd_add_jail_mount_rw() { _procd_mount 1 "$@"; }

procd_close_instance() {
	if _procd_has respawn; then
		if ! printf '%s' "$_PROCD_MSG" | grep "^$_PROCD_INSTANCE${TAB}respawn$TAB" | grep -qv "respawn$TAB\$"; then
			_procd_drop respawn
			_procd_add respawn 3600 5 5
		fi
	fi
	_PROCD_INSTANCE=""
}

# Triggers: one line each in the message, under the instance "-".
procd_add_reload_trigger() {
	local file
	for file in "$@"; do
		_PROCD_MSG="$_PROCD_MSG-${TAB}trigger${TAB}config.change $file reload$N"
	done
}
procd_add_reload_interface_trigger() {
	_PROCD_MSG="$_PROCD_MSG-${TAB}trigger${TAB}interface.* $1 reload$N"
}
procd_add_interface_trigger() {
	_PROCD_MSG="$_PROCD_MSG-${TAB}trigger${TAB}$1 $2 $3 $4$N"
}
procd_open_trigger() { :; }
procd_close_trigger() { :; }
procd_add_validation() { :; }

# The instances of a message, in order.
_procd_instances() {
	printf '%s' "$1" | awk -F "$TAB" '$1 != "-" && $2 == "open" { print $1 }'
}

# One instance of a message as the "key value" lines of /record/procd/INSTANCE.
_procd_config() {
	printf '%s' "$1" | awk -F "$TAB" -v i="$2" '$1 == i && $2 != "open" { print $2 " " $3 }'
}

# The metrics file an instance's command names (the argument after --metrics).
_procd_metrics_file() {
	awk '$1 == "command" { sub(/^command /, ""); if (take) { print; exit } take = ($0 == "--metrics") }' "$1"
}

# Instance INSTANCE starts: trafcast writes its metrics file at once.
_procd_started() {
	local file
	file=$(_procd_metrics_file "$PROCD_RECORD/procd/$1")
	[ -n "$file" ] && [ -d "${file%/*}" ] && echo "# trafcast started" >"$file"
}

# Instance INSTANCE is sent SIGTERM; it ends once time has passed.
_procd_stop() {
	[ -f "$PROCD_RECORD/procd/$1" ] || return 0
	_procd_record "stop $1"
	mv "$PROCD_RECORD/procd/$1" "$PROCD_RECORD/procd/$1.stopping"
}

procd_close_service() {
	local method="${1:-set}" msg instance old new
	type service_triggers >/dev/null 2>&1 && service_triggers
	msg="$_PROCD_MSG"
	_PROCD_MSG=""
	mkdir -p "$PROCD_RECORD/procd"
	_procd_record "$method $_PROCD_SERVICE:$(_procd_instances "$msg" | tr '\n' ' ' | sed 's/ $//; s/^/ /; s/^ $//')"
	printf '%s' "$msg" | awk -F "$TAB" '$1 == "-" { print $2 " " $3 }' >"$PROCD_RECORD/triggers"
	if [ "$method" = set ]; then
		for old in "$PROCD_RECORD"/procd/*; do
			[ -f "$old" ] || continue
			instance=${old##*/}
			case $instance in *.stopping) continue ;; esac
			_procd_instances "$msg" | grep -qx "$instance" || _procd_stop "$instance"
		done
	fi
	for instance in $(_procd_instances "$msg"); do
		new=$(_procd_config "$msg" "$instance")
		if [ -f "$PROCD_RECORD/procd/$instance" ]; then
			[ "$(cat "$PROCD_RECORD/procd/$instance")" = "$new" ] && continue
			_procd_record "restart $instance"
		else
			_procd_record "start $instance"
		fi
		echo "$new" >"$PROCD_RECORD/procd/$instance"
		_procd_started "$instance"
	done
}

procd_kill() {
	local service="$1" instance="$2" old
	_PROCD_MSG=""
	_procd_record "delete $service${instance:+ $instance}"
	if [ -n "$instance" ]; then
		_procd_stop "$instance"
	else
		for old in "$PROCD_RECORD"/procd/*; do
			[ -f "$old" ] || continue
			case $old in *.stopping) continue ;; esac
			_procd_stop "${old##*/}"
		done
	fi
}

procd_running() {
	local instance="${2:-*}" f
	for f in "$PROCD_RECORD"/procd/$instance "$PROCD_RECORD"/procd/$instance.stopping; do
		[ -f "$f" ] && return 0
	done
	return 1
}
