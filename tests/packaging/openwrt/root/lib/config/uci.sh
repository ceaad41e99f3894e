# shellcheck shell=sh disable=SC3043
# /lib/config/uci.sh of the test's router root: uci_load as OpenWrt's, the package's sections
# from `uci export` (/sbin/uci) evaluated by the config, option and list of /lib/functions.sh,
# after the previous package's lists and sections are forgotten.
uci_load() {
	local PACKAGE="$1" DATA RET VAR
	if [ -z "$CONFIG_APPEND" ]; then
		for VAR in $CONFIG_LIST_STATE; do
			eval "CONFIG_${VAR}="
			eval "CONFIG_${VAR}_LENGTH="
		done
		CONFIG_LIST_STATE=
		CONFIG_SECTIONS=
		CONFIG_NUM_SECTIONS=0
		CONFIG_SECTION=
	fi
	DATA="$(/sbin/uci ${UCI_CONFIG_DIR:+-c "$UCI_CONFIG_DIR"} -S -n export "$PACKAGE" 2>/dev/null)"
	RET="$?"
	[ "$RET" != 0 ] || [ -z "$DATA" ] || eval "$DATA"
	unset DATA
	${CONFIG_LOAD_CALLBACK:-config_cb}
	return "$RET"
}
