# The protocol-script library. A protocol script in the proto directory
# sources this file, defines proto_<name>_init_config, proto_<name>_setup and
# proto_<name>_teardown, calls add_protocol for each protocol and ends with
# init_proto "$@". The daemon runs it as "<script> '' dump" to learn the
# protocols and as "<script> <proto> setup|teardown|renew <iface> <json> <dev>".

. /usr/share/vadudevud/wexl.sh

proto_config_add_int() { config_add_int "$@"; }
proto_config_add_string() { config_add_string "$@"; }
proto_config_add_ipaddr() { config_add_ipaddr "$@"; }
proto_config_add_boolean() { config_add_boolean "$@"; }
proto_config_add_array() { config_add_array "$@"; }

_config_add_generic() {
	local type="$1" name
	shift
	for name in "$@"; do
		json_add_array ""
		json_add_string "" "$name"
		json_add_int "" "$type"
		json_close_array
	done
}
config_add_int() { _config_add_generic 5 "$@"; }
config_add_array() { _config_add_generic 1 "$@"; }
config_add_string() { _config_add_generic 3 "$@"; }
config_add_ipaddr() { _config_add_generic 3 "$@"; }
config_add_boolean() { _config_add_generic 7 "$@"; }

proto_config_add_defaults() {
	proto_config_add_boolean "defaultroute"
	proto_config_add_boolean "peerdns"
	proto_config_add_int "metric"
}

proto_add_dynamic_defaults() {
	[ -n "$defaultroute" ] && json_add_boolean defaultroute "$defaultroute"
	[ -n "$peerdns" ] && json_add_boolean peerdns "$peerdns"
	[ -n "$metric" ] && json_add_int metric "$metric"
}

_proto_do_teardown() {
	json_load "$data"
	eval "proto_$1_teardown \"\$interface\" \"\$ifname\""
}

_proto_do_renew() {
	json_load "$data"
	eval "proto_$1_renew \"\$interface\" \"\$ifname\""
}

_proto_do_setup() {
	json_load "$data"
	_EXPORT_VAR=0
	_EXPORT_VARS=
	eval "proto_$1_setup \"\$interface\" \"\$ifname\""
}

proto_init_update() {
	local ifname="$1" up="$2" external="$3"
	PROTO_KEEP=0
	PROTO_INIT=1
	PROTO_TUNNEL_OPEN=
	PROTO_IPADDR=
	PROTO_IP6ADDR=
	PROTO_ROUTE=
	PROTO_ROUTE6=
	PROTO_PREFIX6=
	PROTO_DNS=
	PROTO_DNS_SEARCH=
	PROTO_NEIGHBOR=
	PROTO_NEIGHBOR6=
	json_init
	json_add_int action 0
	[ -n "$ifname" ] && [ "$ifname" != "*" ] && json_add_string "ifname" "$ifname"
	json_add_boolean "link-up" "$up"
	[ -n "$external" ] && json_add_boolean "address-external" "$external"
}

proto_set_keep() { PROTO_KEEP="$1"; }

# The `data` table of the next update: proto_add_data, json_add_* calls,
# proto_close_data.
proto_add_data() { json_add_object "data"; }
proto_close_data() { json_close_object; }

proto_add_dns_server() {
	local address="$1"
	append PROTO_DNS "$address"
}

proto_add_dns_search() {
	local address="$1"
	append PROTO_DNS_SEARCH "$address"
}

proto_add_ipv4_address() {
	local address="$1" mask="$2" broadcast="$3" ptp="$4"
	append PROTO_IPADDR "$address/$mask/$broadcast/$ptp"
}

proto_add_ipv6_address() {
	local address="$1" mask="$2" preferred="$3" valid="$4" offlink="$5" class="$6"
	append PROTO_IP6ADDR "$address/$mask/$preferred/$valid/$offlink/$class"
}

proto_add_ipv4_route() {
	local target="$1" mask="$2" gw="$3" source="$4" metric="$5"
	append PROTO_ROUTE "$target/$mask/$gw/$metric///$source"
}

proto_add_ipv6_route() {
	local target="$1" mask="$2" gw="$3" metric="$4" valid="$5" source="$6"
	append PROTO_ROUTE6 "$target/$mask/$gw/$metric/$valid/$source"
}

proto_add_ipv6_prefix() {
	local prefix="$1" valid="$2" preferred="$3"
	if [ -z "$valid" ]; then
		append PROTO_PREFIX6 "$prefix"
	else
		[ -z "$preferred" ] && preferred="$valid"
		append PROTO_PREFIX6 "$prefix,$valid,$preferred"
	fi
}

proto_add_ipv4_neighbor() {
	local address="$1" mac="$2" proxy="$3"
	append PROTO_NEIGHBOR "$address/$mac/$proxy"
}

_proto_push_ipv4_addr() {
	local str="$1"
	local address mask broadcast ptp
	IFS=/ read -r address mask broadcast ptp <<EOF
$str
EOF
	json_add_object ""
	json_add_string ipaddr "$address"
	[ -n "$mask" ] && json_add_string mask "$mask"
	[ -n "$broadcast" ] && json_add_string broadcast "$broadcast"
	[ -n "$ptp" ] && json_add_string ptp "$ptp"
	json_close_object
}

_proto_push_ipv6_addr() {
	local str="$1"
	local address mask preferred valid offlink class
	IFS=/ read -r address mask preferred valid offlink class <<EOF
$str
EOF
	json_add_object ""
	json_add_string ipaddr "$address"
	[ -n "$mask" ] && json_add_string mask "$mask"
	[ -n "$preferred" ] && json_add_int preferred "$preferred"
	[ -n "$valid" ] && json_add_int valid "$valid"
	[ -n "$offlink" ] && json_add_boolean offlink "$offlink"
	[ -n "$class" ] && json_add_string class "$class"
	json_close_object
}

_proto_push_route() {
	local str="$1"
	local target netmask gw metric valid table source
	IFS=/ read -r target netmask gw metric valid table source <<EOF
$str
EOF
	json_add_object ""
	json_add_string target "$target"
	json_add_string netmask "$netmask"
	[ -n "$gw" ] && json_add_string gateway "$gw"
	[ -n "$metric" ] && json_add_int metric "$metric"
	[ -n "$valid" ] && json_add_int valid "$valid"
	[ -n "$source" ] && json_add_string source "$source"
	[ -n "$table" ] && json_add_string table "$table"
	json_close_object
}

_proto_push_ipv4_neighbor() {
	local str="$1"
	local address mac proxy
	IFS=/ read -r address mac proxy <<EOF
$str
EOF
	json_add_object ""
	json_add_string ipaddr "$address"
	[ -n "$mac" ] && json_add_string mac "$mac"
	[ -n "$proxy" ] && json_add_boolean proxy "$proxy"
	json_close_object
}

_proto_push_string() { json_add_string "" "$1"; }

_proto_push_array() {
	local name="$1" values="$2" func="$3" item
	[ -n "$values" ] || return 0
	json_add_array "$name"
	for item in $values; do
		eval "$func \"\$item\""
	done
	json_close_array
}

_proto_notify() {
	local interface="$1" options="$2"
	json_add_string "interface" "$interface"
	qobi $options call network.interface notify_proto "$(json_dump)"
}

proto_send_update() {
	local interface="$1"
	json_add_boolean keep "$PROTO_KEEP"
	_proto_push_array "ipaddr" "$PROTO_IPADDR" _proto_push_ipv4_addr
	_proto_push_array "ip6addr" "$PROTO_IP6ADDR" _proto_push_ipv6_addr
	_proto_push_array "routes" "$PROTO_ROUTE" _proto_push_route
	_proto_push_array "routes6" "$PROTO_ROUTE6" _proto_push_route
	_proto_push_array "ip6prefix" "$PROTO_PREFIX6" _proto_push_string
	_proto_push_array "dns" "$PROTO_DNS" _proto_push_string
	_proto_push_array "dns_search" "$PROTO_DNS_SEARCH" _proto_push_string
	_proto_push_array "neighbor" "$PROTO_NEIGHBOR" _proto_push_ipv4_neighbor
	_proto_notify "$interface"
}

proto_export() {
	local var="VAR${_EXPORT_VAR}"
	_EXPORT_VAR="$((_EXPORT_VAR + 1))"
	export -- "$var=$*"
	append _EXPORT_VARS "$var"
}

proto_run_command() {
	local interface="$1"
	shift
	json_init
	json_add_int action 1
	json_add_array command
	while [ $# -gt 0 ]; do
		json_add_string "" "$1"
		shift
	done
	json_close_array
	if [ -n "$_EXPORT_VARS" ]; then
		local var
		json_add_array env
		for var in $_EXPORT_VARS; do
			eval "json_add_string \"\" \"\${$var}\""
		done
		json_close_array
	fi
	_proto_notify "$interface"
}

proto_kill_command() {
	local interface="$1" signal="$2"
	json_init
	json_add_int action 2
	[ -n "$signal" ] && json_add_int signal "$signal"
	_proto_notify "$interface"
}

proto_notify_error() {
	local interface="$1"
	shift
	json_init
	json_add_int action 3
	json_add_array error
	while [ $# -gt 0 ]; do
		json_add_string "" "$1"
		shift
	done
	json_close_array
	_proto_notify "$interface"
}

proto_block_restart() {
	json_init
	json_add_int action 4
	_proto_notify "$1"
}

proto_set_available() {
	json_init
	json_add_int action 5
	json_add_boolean "available" "$2"
	_proto_notify "$1"
}

proto_add_host_dependency() {
	local interface="$1" host="$2" ifname="$3"
	(
		json_init
		json_add_int action 6
		json_add_string host "$host"
		[ -n "$ifname" ] && json_add_string ifname "$ifname"
		_proto_notify "$interface" -S
	)
}

proto_setup_failed() {
	json_init
	json_add_int action 7
	_proto_notify "$1"
}

append() {
	local var="$1" value="$2"
	eval "$var=\"\${$var:+\${$var} }\$value\""
}

init_proto() {
	proto="$1"; shift
	cmd="$1"; shift
	case "$cmd" in
	dump) ;;
	*)
		interface="$1"; shift
		data="$1"; shift
		[ $# -gt 0 ] && { ifname="$1"; shift; }
		;;
	esac
}

add_protocol() {
	no_device=0
	no_proto_task=0
	available=0
	renew_handler=0
	teardown_on_l3_link_down=0

	case "$cmd" in
	dump)
		if ! command -v "proto_$1_init_config" >/dev/null 2>&1; then
			eval "proto_$1_init_config() { return; }"
		fi
		json_init
		json_add_string "name" "$1"
		json_add_array "config"
		eval "proto_$1_init_config"
		json_close_array
		json_add_boolean no-device "$no_device"
		json_add_boolean no-proto-task "$no_proto_task"
		json_add_boolean available "$available"
		json_add_boolean renew-handler "$renew_handler"
		[ -n "$checkup_interval" ] && json_add_int checkup-interval "$checkup_interval"
		json_add_boolean lasterror "${lasterror:-0}"
		json_add_boolean teardown-on-l3-link-down "$teardown_on_l3_link_down"
		json_dump
		;;
	setup|teardown|renew)
		[ "$proto" = "$1" ] || return 0
		eval "_proto_do_$cmd \"\$1\""
		;;
	esac
}
