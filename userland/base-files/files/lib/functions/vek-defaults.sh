#!/bin/sh
# The board description writers. A board script in /etc/board.d calls
# board_config_update, describes the hardware with the vekdef_* writers and
# ends with board_config_flush, which writes the JSON document to the file
# named by CFG. Every writer creates the parent objects it needs.

. /lib/functions.sh
. /usr/share/vadudevud/wexl.sh

# Makes member $1 of the current object the current object, creating it
# when it is missing (or is no object).
_vekdef_enter() {
	if json_is_a "$1" object; then
		json_select "$1"
	else
		json_add_object "$1"
	fi
}

_vekdef_leave() {
	json_select ..
}

# "true"/"false" as a boolean, a single digit as an integer, else a string.
_vekdef_add_typed() {
	case "$2" in
		true) json_add_boolean "$1" 1 ;;
		false) json_add_boolean "$1" 0 ;;
		[0-9]) json_add_int "$1" "$2" ;;
		*) json_add_string "$1" "$2" ;;
	esac
}

_vekdef_is_number() {
	case "$1" in
		""|*[!0-9]*) return 1 ;;
	esac
	return 0
}

board_config_update() {
	json_init
	[ -s "$CFG" ] && json_load_file "$CFG"
	if ! json_is_a model object; then
		json_add_object model
		[ -f /tmp/sysinfo/board_name ] && json_add_string id "$(cat /tmp/sysinfo/board_name)"
		[ -f /tmp/sysinfo/model ] && json_add_string name "$(cat /tmp/sysinfo/model)"
		json_close_object
	fi
}

# Written beside the target and renamed over it, so that a reader never
# sees half a document.
board_config_flush() {
	json_pretty
	json_dump > "$CFG.new" && mv -f "$CFG.new" "$CFG"
}

# ---- networks ----------------------------------------------------------------

# vekdef_set_interface <network> [<option> <value>]...
vekdef_set_interface() {
	local network="$1"
	local opt val dev

	[ -n "$network" ] || return 1
	shift
	_vekdef_enter network
	_vekdef_enter "$network"
	while [ "$#" -ge 2 ]; do
		opt="$1"
		val="$2"
		shift 2
		[ -n "$opt" ] && [ -n "$val" ] || break
		case "$opt" in
			device)
				case "$val" in
					*" "*|*"	"*)
						json_add_array ports
						for dev in $val; do
							json_add_string "" "$dev"
						done
						json_close_array
						;;
					*) json_add_string device "$val" ;;
				esac
				;;
			*) json_add_string "$opt" "$val" ;;
		esac
	done
	if ! json_is_a protocol string; then
		case "$network" in
			lan) json_add_string protocol static ;;
			wan) json_add_string protocol dhcp ;;
			*) json_add_string protocol none ;;
		esac
	fi
	_vekdef_leave
	_vekdef_leave
}

vekdef_set_interface_lan() {
	vekdef_set_interface lan device "$1" protocol "$2"
}

vekdef_set_interface_wan() {
	vekdef_set_interface wan device "$1" protocol "$2"
}

vekdef_set_interfaces_lan_wan() {
	vekdef_set_interface_lan "$1"
	vekdef_set_interface_wan "$2"
}

vekdef_set_interface_macaddr() {
	_vekdef_enter network
	_vekdef_enter "$1"
	json_add_string macaddr "$2"
	_vekdef_leave
	_vekdef_leave
}

# ---- model and system ----------------------------------------------------------

_vekdef_set_in() {
	_vekdef_enter "$1"
	json_add_string "$2" "$3"
	_vekdef_leave
}

vekdef_set_board_id() { _vekdef_set_in model id "$1"; }
vekdef_set_model_name() { _vekdef_set_in model name "$1"; }
vekdef_set_compat_version() { _vekdef_set_in system compat_version "${1:-1.0}"; }
vekdef_set_label_macaddr() { _vekdef_set_in system label_macaddr "$1"; }
vekdef_set_hostname() { _vekdef_set_in system hostname "$1"; }

vekdef_set_ntpserver() {
	local server
	_vekdef_enter system
	json_add_array ntpserver
	for server in "$@"; do
		json_add_string "" "$server"
	done
	json_close_array
	_vekdef_leave
}

vekdef_set_bridge_device() { _vekdef_set_in bridge name "${1:-switch0}"; }
vekdef_set_bridge_mac() { _vekdef_set_in bridge macaddr "$1"; }

_vekdef_set_network_device() {
	_vekdef_enter network_device
	_vekdef_enter "$1"
	json_add_string "$2" "$3"
	_vekdef_leave
	_vekdef_leave
}

vekdef_set_network_device_mac() { _vekdef_set_network_device "$1" macaddr "$2"; }
vekdef_set_network_device_path() { _vekdef_set_network_device "$1" path "$2"; }

# ---- switches -------------------------------------------------------------------

# vekdef_add_switch <name> <port spec>...: "<n>[t][u]@<device>" is a CPU
# port, "<n>:<role>[:<index>]" a member port. Consecutive member ports of
# one role form a role; role i is served by CPU port (i - 1) mod (number
# of CPU ports), tagged (and on device "<cpu device>.<i>") unless that
# port takes untagged frames, and its device joins network.<role>.
vekdef_add_switch() {
	local name="$1"
	local spec num flags device role index
	local n_cpu=0 n_role=0 last_role="" i cpu
	local role_name role_ports cpu_num cpu_dev cpu_tag cpu_untag dev devs
	shift

	_vekdef_enter switch
	_vekdef_enter "$name"
	json_add_boolean enable 1
	json_add_boolean reset 1
	json_add_array ports
	for spec in "$@"; do
		num="" device="" role="" index="" flags=""
		case "$spec" in
			*@*)
				num="${spec%%@*}"
				device="${spec#*@}"
				flags="${num##*[0-9]}"
				num="${num%"$flags"}"
				case "$flags" in
					""|t|u|tu|ut) ;;
					*) num="" ;;
				esac
				;;
			*:*:*)
				num="${spec%%:*}"
				role="${spec#*:}"
				index="${role#*:}"
				role="${role%%:*}"
				_vekdef_is_number "$index" || num=""
				;;
			*:*)
				num="${spec%%:*}"
				role="${spec#*:}"
				;;
		esac
		_vekdef_is_number "$num" || continue
		[ -n "$device" ] || [ -n "$role" ] || continue

		json_add_object
		json_add_int num "$num"
		if [ -n "$device" ]; then
			local tag=0 untag=0
			case "$flags" in *t*) tag=1 ;; esac
			case "$flags" in *u*) untag=1 ;; esac
			json_add_string device "$device"
			json_add_boolean need_tag "$tag"
			json_add_boolean want_untag "$untag"
			eval "_vekdef_cpu_${n_cpu}=\"\$num \$device \$tag \$untag\""
			n_cpu=$((n_cpu + 1))
		else
			json_add_string role "$role"
			[ -n "$index" ] && json_add_int index "$index"
			if [ "$n_role" = 0 ] || [ "$role" != "$last_role" ]; then
				n_role=$((n_role + 1))
				eval "_vekdef_role_${n_role}=\"\$role\""
				eval "_vekdef_role_ports_${n_role}=\"\$num\""
				last_role="$role"
			else
				eval "_vekdef_role_ports_${n_role}=\"\$_vekdef_role_ports_${n_role} \$num\""
			fi
		fi
		json_close_object
	done
	json_close_array

	json_add_array roles
	i=1
	while [ "$i" -le "$n_role" ]; do
		eval "role_name=\"\$_vekdef_role_${i}\""
		eval "role_ports=\"\$_vekdef_role_ports_${i}\""
		cpu_dev=""
		if [ "$n_cpu" -gt 0 ]; then
			eval "cpu=\"\$_vekdef_cpu_$(( (i - 1) % n_cpu ))\""
			set -- $cpu
			cpu_num="$1" cpu_dev="$2" cpu_tag="$3" cpu_untag="$4"
			if [ "$cpu_tag" = 1 ] || [ "$cpu_untag" = 0 ]; then
				cpu_num="${cpu_num}t"
				cpu_dev="${cpu_dev}.${i}"
			fi
			role_ports="$role_ports $cpu_num"
		fi
		json_add_object
		json_add_string role "$role_name"
		json_add_string ports "$role_ports"
		[ -n "$cpu_dev" ] && json_add_string device "$cpu_dev"
		json_close_object
		eval "_vekdef_role_dev_${i}=\"\$cpu_dev\""
		i=$((i + 1))
	done
	json_close_array
	_vekdef_leave
	_vekdef_leave

	# The roles' devices join their networks, after those of earlier switches.
	i=1
	while [ "$i" -le "$n_role" ]; do
		eval "role_name=\"\$_vekdef_role_${i}\""
		eval "dev=\"\$_vekdef_role_dev_${i}\""
		if [ -n "$dev" ]; then
			devs=""
			if json_is_a network object; then
				json_select network
				if json_is_a "$role_name" object; then
					json_select "$role_name"
					json_get_values devs ports 2>/dev/null || json_get_var devs device
					json_select ..
				fi
				json_select ..
			fi
			list_contains devs "$dev" || append devs "$dev"
			vekdef_set_interface "$role_name" device "$devs"
		fi
		unset "_vekdef_role_${i}" "_vekdef_role_ports_${i}" "_vekdef_role_dev_${i}"
		i=$((i + 1))
	done
	i=0
	while [ "$i" -lt "$n_cpu" ]; do
		unset "_vekdef_cpu_${i}"
		i=$((i + 1))
	done
}

vekdef_add_switch_attr() {
	_vekdef_enter switch
	_vekdef_enter "$1"
	_vekdef_add_typed "$2" "$3"
	_vekdef_leave
	_vekdef_leave
}

# vekdef_add_switch_port_attr <switch> <port number> <key> <value>
vekdef_add_switch_port_attr() {
	local idx num
	_vekdef_enter switch
	_vekdef_enter "$1"
	if json_is_a ports array; then
		json_select ports
		json_get_keys idx
		for idx in $idx; do
			json_select "$idx"
			json_get_var num num
			if [ "$num" = "$2" ]; then
				_vekdef_enter attr
				_vekdef_add_typed "$3" "$4"
				_vekdef_leave
			fi
			json_select ..
		done
		json_select ..
	fi
	_vekdef_leave
	_vekdef_leave
}

vekdef_set_ar8xxx_switch_mib() {
	_vekdef_enter switch
	_vekdef_enter "$1"
	json_add_int ar8xxx_mib_type "$2"
	json_add_int ar8xxx_mib_poll_interval "$3"
	_vekdef_leave
	_vekdef_leave
}

# ---- DSL --------------------------------------------------------------------------

vekdef_add_atm_bridge() {
	_vekdef_enter dsl
	json_add_object atmbridge
	json_add_int vpi "$1"
	json_add_int vci "$2"
	json_add_string encaps "$3"
	json_add_string payload "$4"
	json_add_string nameprefix "$5"
	json_close_object
	_vekdef_leave
}

vekdef_add_adsl_modem() {
	_vekdef_enter dsl
	json_add_object modem
	json_add_string type "adsl"
	json_add_string annex "$1"
	json_add_string firmware "$2"
	json_close_object
	_vekdef_leave
}

vekdef_add_vdsl_modem() {
	_vekdef_enter dsl
	json_add_object modem
	json_add_string type "vdsl"
	json_add_string annex "$1"
	json_add_string tone "$2"
	json_add_string xfer_mode "$3"
	json_close_object
	_vekdef_leave
}

# ---- LEDs ---------------------------------------------------------------------------

# Every LED writer starts with <key> <name> <sysfs>.
_vekdef_led_open() {
	_vekdef_enter led
	_vekdef_enter "$1"
	json_add_string name "$2"
	json_add_string sysfs "$3"
}

_vekdef_led_close() {
	_vekdef_leave
	_vekdef_leave
}

vekdef_set_led_default() {
	_vekdef_led_open "$1" "$2" "$3"
	json_add_string default "$4"
	_vekdef_led_close
}

vekdef_set_led_heartbeat() {
	_vekdef_led_open "$1" "$2" "$3"
	json_add_string trigger heartbeat
	_vekdef_led_close
}

vekdef_set_led_gpio() {
	_vekdef_led_open "$1" "$2" "$3"
	json_add_string trigger ""
	json_add_string type gpio
	json_add_int gpio "$4"
	json_add_boolean inverted "$(get_bool "$5" 0)"
	_vekdef_led_close
}

vekdef_set_led_ide() {
	_vekdef_led_open "$1" "$2" "$3"
	json_add_string trigger disk-activity
	_vekdef_led_close
}

vekdef_set_led_ataport() {
	_vekdef_led_open "$1" "$2" "$3"
	json_add_string trigger "ata$4"
	_vekdef_led_close
}

vekdef_set_led_netdev() {
	_vekdef_led_open "$1" "$2" "$3"
	json_add_string type netdev
	json_add_string device "$4"
	json_add_string mode "${5:-link tx rx}"
	_vekdef_led_close
}

_vekdef_set_led_blink() {
	_vekdef_led_open "$2" "$3" "$4"
	json_add_string type "$1"
	json_add_string trigger "$1"
	json_add_int delayon "$5"
	json_add_int delayoff "$6"
	_vekdef_led_close
}

vekdef_set_led_timer() { _vekdef_set_led_blink timer "$@"; }
vekdef_set_led_oneshot() { _vekdef_set_led_blink oneshot "$@"; }

vekdef_set_led_portstate() {
	_vekdef_led_open "$1" "$2" "$3"
	json_add_string trigger port_state
	json_add_string type portstate
	json_add_string port_state "$4"
	_vekdef_led_close
}

vekdef_set_led_rssi() {
	_vekdef_led_open "$1" "$2" "$3"
	json_add_string type rssi
	json_add_string iface "$4"
	json_add_string minq "$5"
	json_add_string maxq "$6"
	json_add_string offset "${7:-0}"
	json_add_string factor "${8:-1}"
	_vekdef_led_close
}

vekdef_set_led_switch() {
	_vekdef_led_open "$1" "$2" "$3"
	json_add_string trigger "$4"
	json_add_string type switch
	json_add_string port_mask "$5"
	json_add_string speed_mask "$6"
	json_add_string mode "$7"
	_vekdef_led_close
}

vekdef_set_led_usbdev() {
	_vekdef_led_open "$1" "$2" "$3"
	json_add_string type usb
	json_add_string device "$4"
	_vekdef_led_close
}

vekdef_set_led_usbhost() {
	_vekdef_led_open "$1" "$2" "$3"
	json_add_string trigger usb-host
	_vekdef_led_close
}

vekdef_set_led_usbport() {
	local port
	_vekdef_led_open "$1" "$2" "$3"
	shift 3
	json_add_string type usbport
	json_add_array ports
	for port in "$@"; do
		json_add_string "" "$port"
	done
	json_close_array
	_vekdef_led_close
}

vekdef_set_led_wlan() {
	_vekdef_led_open "$1" "$2" "$3"
	json_add_string trigger "$4"
	_vekdef_led_close
}

# ---- wireless, radio monitor, GPIO switches ---------------------------------------------

vekdef_set_rssimon() {
	_vekdef_enter rssimon
	_vekdef_enter "$1"
	[ -n "$2" ] && json_add_int refresh "$2"
	[ -n "$3" ] && json_add_int threshold "$3"
	_vekdef_leave
	_vekdef_leave
}

# vekdef_add_gpio_switch <section> <name> <pin> [<default>]
vekdef_add_gpio_switch() {
	_vekdef_enter gpioswitch
	_vekdef_enter "$1"
	json_add_string name "$2"
	json_add_string pin "$3"
	json_add_int default "${4:-0}"
	_vekdef_leave
	_vekdef_leave
}

# vekdef_add_wlan <path> [name[:type]=value]...: wl0, wl1, ... in the
# order of the calls of one run.
_VEKDEF_WLAN_NUM=0
vekdef_add_wlan() {
	_vekdef_enter wlan
	json_add_object "wl$_VEKDEF_WLAN_NUM"
	json_add_string path "$1"
	shift
	json_add_fields "$@"
	json_close_object
	_vekdef_leave
	_VEKDEF_WLAN_NUM=$((_VEKDEF_WLAN_NUM + 1))
}
