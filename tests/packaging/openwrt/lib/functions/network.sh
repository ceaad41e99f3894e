# shellcheck shell=sh
# network.sh: the stand-in of OpenWrt's /lib/functions/network.sh: the device of a logical
# network that is up, from NETWORK_DEVICES ("lan=br-lan wan=eth0.2").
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
