#!/bin/sh
# The DHCP client protocol: udhcpc runs in the foreground as the protocol's
# task and reports leases through dhcp.script.

. ../tovrad-proto.sh
init_proto "$@"

proto_dhcp_init_config() {
	proto_config_add_string "hostname"
	proto_config_add_string "clientid"
	proto_config_add_string "vendorid"
	proto_config_add_defaults
}

proto_dhcp_setup() {
	local config="$1" iface="$2"
	local hostname clientid vendorid defaultroute peerdns

	json_get_vars hostname clientid vendorid defaultroute peerdns
	proto_export "INTERFACE=$config"
	proto_export "DEFAULTROUTE=${defaultroute:-1}"
	proto_export "PEERDNS=${peerdns:-1}"
	# The event script sits in the main directory, above this one.
	set -- udhcpc -f -t 0 -i "$iface" -s "$(cd .. && pwd)/dhcp.script"
	[ -n "$hostname" ] && set -- "$@" -x "hostname:$hostname"
	[ -n "$clientid" ] && set -- "$@" -x "0x3d:$clientid"
	[ -n "$vendorid" ] && set -- "$@" -V "$vendorid"
	proto_run_command "$config" "$@"
}

proto_dhcp_teardown() {
	proto_kill_command "$1"
}

add_protocol dhcp
