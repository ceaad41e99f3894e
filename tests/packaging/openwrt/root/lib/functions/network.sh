# shellcheck shell=sh disable=SC3043
# /lib/functions/network.sh of the test's router root: network_get_device VARIABLE NETWORK, the
# device of a logical network that is up, from NETWORK_DEVICES ("lan=br-lan wan=eth0.2"), in
# place of netifd's answer over ubus; false, the variable empty, for a network that is not up.
network_get_device() {
	local pair
	for pair in $NETWORK_DEVICES; do
		if [ "${pair%%=*}" = "$2" ]; then
			eval "$1=\${pair#*=}"
			return 0
		fi
	done
	eval "$1="
	return 1
}
