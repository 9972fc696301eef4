#!/bin/sh
# The service shell API: init scripts describe their services and
# instances, and the description goes to the process manager's `service`
# object. The JSON is built in the name space "halvo" of the shell JSON
# helper so that a script's own JSON work is not disturbed.

. /usr/share/vadudevud/wexl.sh

HALVO_RELOAD_DELAY="${HALVO_RELOAD_DELAY:-1000}"
_HALVO_INSTANCE_SEQ=0
_HALVO_TRIGGER_LEVEL=0
_HALVO_DATA_LEVEL=0
_HALVO_VALIDATE_LEVEL=0

# The service lock: one script of a service acts at a time.
halvo_lock() {
	local basescript=$(readlink "$initscript")
	local service_name="$(basename "${basescript:-$initscript}")"

	lock -n -d 1000 2>/dev/null && return 0
	mkdir -p "$IPKG_INSTROOT/var/lock"
	eval "exec 1000>\"\$IPKG_INSTROOT/var/lock/halvo_${service_name}.lock\""
	lock -d 1000 || logger "warning: halvo flock for $service_name failed"
}

# Runs the underscore twin of a function in the "halvo" JSON name space.
_halvo_call() {
	local old_ns

	json_set_namespace halvo old_ns
	"$@"
	local ret=$?
	json_set_namespace "$old_ns"
	return $ret
}

_halvo_debug() {
	[ -n "$HALVO_DEBUG" ] && echo "$@" >&2
	return 0
}

_halvo_send() {
	local method="$1"
	local msg

	msg="$(json_dump)"
	_halvo_debug "$msg"
	qobi call service "$method" "$msg"
	local ret=$?
	json_cleanup
	return $ret
}

# ---- services and instances ------------------------------------------------------

_halvo_open_service() {
	local name="$1"
	local script="$2"

	_HALVO_SERVICE="$name"
	_HALVO_INSTANCE_SEQ=0

	json_init
	json_add_string name "$name"
	[ -n "$script" ] && json_add_string script "$script"
	json_add_object instances
}

_halvo_close_service() {
	local method="${1:-set}"

	json_close_object
	_halvo_open_trigger
	service_triggers
	_halvo_close_trigger
	_halvo_open_data
	service_data
	_halvo_close_data
	_halvo_send "$method"
}

_halvo_open_instance() {
	local name="$1"

	_HALVO_INSTANCE_SEQ="$((_HALVO_INSTANCE_SEQ + 1))"
	name="${name:-instance$_HALVO_INSTANCE_SEQ}"
	json_add_object "$name"
	[ -n "$TRACE_SYSCALLS" ] && json_add_boolean trace 1
	_HALVO_RESPAWN_BARE=
}

_halvo_close_instance() {
	local state="$1"

	# A bare `respawn` takes the configured defaults.
	if [ -n "$_HALVO_RESPAWN_BARE" ]; then
		local threshold timeout retry
		threshold=$(vek -q get system.@service[0].respawn_threshold 2>/dev/null)
		timeout=$(vek -q get system.@service[0].respawn_timeout 2>/dev/null)
		retry=$(vek -q get system.@service[0].respawn_retry 2>/dev/null)
		json_add_array respawn
		json_add_string "" "${threshold:-3600}"
		json_add_string "" "${timeout:-5}"
		json_add_string "" "${retry:-5}"
		json_close_array
		_HALVO_RESPAWN_BARE=
	fi
	json_close_object
}

_halvo_add_instance() {
	_halvo_open_instance
	_halvo_set_param command "$@"
	_halvo_close_instance
}

# ---- parameters -------------------------------------------------------------------

_halvo_add_array_data() {
	while [ "$#" -gt 0 ]; do
		json_add_string "" "$1"
		shift
	done
}

_halvo_add_table_data() {
	while [ -n "$1" ]; do
		local var="${1%%=*}"
		local val="${1#*=}"
		[ "$1" = "$val" ] && val=
		json_add_string "$var" "$val"
		shift
	done
}

_halvo_add_param_data() {
	local type="$1"
	shift

	case "$type" in
		env|data|limits)
			_halvo_add_table_data "$@"
			;;
		command|netdev|file|respawn|watch|watchdog)
			_halvo_add_array_data "$@"
			;;
		error)
			json_add_string "" "$*"
			;;
	esac
}

# The signal number of a name (HUP, SIGHUP) or a number.
_halvo_signal_number() {
	case "$1" in
		""|*[!0-9]*)
			local n
			n=$(kill -l "${1#SIG}" 2>/dev/null) || return 1
			echo "$n"
			;;
		*) echo "$1" ;;
	esac
}

_halvo_set_param() {
	local type="$1"
	shift

	case "$type" in
		env|data|limits)
			json_add_object "$type"
			_halvo_add_param_data "$type" "$@"
			json_close_object
			;;
		command|netdev|file|respawn|watch|watchdog|error)
			if [ "$type" = respawn ] && [ "$#" -eq 0 ]; then
				_HALVO_RESPAWN_BARE=1
				return 0
			fi
			json_add_array "$type"
			_halvo_add_param_data "$type" "$@"
			json_close_array
			;;
		nice|term_timeout)
			json_add_int "$type" "$1"
			;;
		reload_signal)
			local n
			n=$(_halvo_signal_number "$1") || return 1
			json_add_int "$type" "$n"
			;;
		pidfile|user|group|seccomp|capabilities|facility|extroot|overlaydir|tmpoverlaysize)
			json_add_string "$type" "$1"
			;;
		stdout|stderr|no_new_privs)
			json_add_boolean "$type" "$1"
			;;
	esac
}

_halvo_append_param() {
	local type="$1"
	shift

	case "$type" in
		env|data|limits|command|netdev|file|respawn|watch|watchdog|error)
			# A first value sets the parameter; probing with json_select
			# would print the library's warning for the missing one.
			json_is_a "$type" array || json_is_a "$type" object || {
				_halvo_set_param "$type" "$@"
				return
			}
			json_select "$type"
			_halvo_add_param_data "$type" "$@"
			json_select ..
			;;
		*)
			_halvo_set_param "$type" "$@"
			;;
	esac
}

# ---- jails ----------------------------------------------------------------------

_halvo_add_jail() {
	json_add_object jail
	json_add_string name "$1"
	shift
	for flag in "$@"; do
		case "$flag" in
			log|qobi|procfs|sysfs|ronly|requirejail|netns|userns|cgroupsns)
				json_add_boolean "$flag" 1
				;;
		esac
	done
	json_add_object mount
	json_close_object
	json_close_object
}

_halvo_add_jail_mount_with() {
	local value="$1"
	shift
	json_select jail 2>/dev/null || return 0
	json_select mount
	for path in "$@"; do
		json_add_string "$path" "$value"
	done
	json_select ..
	json_select ..
}

_halvo_add_jail_mount() { _halvo_add_jail_mount_with 0 "$@"; }
_halvo_add_jail_mount_rw() { _halvo_add_jail_mount_with 1 "$@"; }

# ---- triggers and validation -------------------------------------------------------

# Sections opened by nested calls: only the outermost opens and closes.
_halvo_nest_open() {
	local var="$1"
	shift
	eval "$var=\$((\$$var + 1))"
	eval "[ \"\$$var\" = 1 ]" && "$@"
	return 0
}

_halvo_nest_close() {
	local var="$1"
	shift
	eval "[ \"\$$var\" = 1 ]" && "$@"
	eval "$var=\$((\$$var - 1))"
	return 0
}

_halvo_open_trigger() { _halvo_nest_open _HALVO_TRIGGER_LEVEL json_add_array triggers; }
_halvo_close_trigger() { _halvo_nest_close _HALVO_TRIGGER_LEVEL json_close_array; }

# The delay of generated triggers, unless it is switched off.
_halvo_add_delay() {
	[ "$HALVO_RELOAD_DELAY" -gt 0 ] 2>/dev/null && json_add_int "" "$HALVO_RELOAD_DELAY"
	return 0
}

_halvo_add_run_script() {
	json_add_array ""
	json_add_string "" run_script
	_halvo_add_array_data "$@"
	json_close_array
}

_halvo_add_raw_trigger() {
	local event="$1"
	local timeout="$2"
	shift 2

	_halvo_open_trigger
	json_add_array ""
	json_add_string "" "$event"
	json_add_array ""
	_halvo_add_run_script "$@"
	json_close_array
	[ -n "$timeout" ] && [ "$timeout" -gt 0 ] 2>/dev/null && json_add_int "" "$timeout"
	json_close_array
	_halvo_close_trigger
}

# A trigger [event, ["if", ["eq", key, value], ["run_script", ...]], delay].
_halvo_add_eq_trigger() {
	local event="$1"
	local key="$2"
	local value="$3"
	shift 3

	_halvo_open_trigger
	json_add_array ""
	json_add_string "" "$event"
	json_add_array ""
	json_add_string "" "if"
	json_add_array ""
	json_add_string "" "eq"
	json_add_string "" "$key"
	json_add_string "" "$value"
	json_close_array
	_halvo_add_run_script "$@"
	json_close_array
	_halvo_add_delay
	json_close_array
	_halvo_close_trigger
}

_halvo_add_config_trigger() {
	local event="$1"
	local package="$2"
	shift 2
	_halvo_add_eq_trigger "$event" package "$package" "$@"
}

_halvo_add_interface_trigger() {
	local event="$1"
	local iface="$2"
	shift 2
	_halvo_add_eq_trigger "$event" interface "$iface" "$@"
}

_halvo_add_reload_trigger() {
	local script=/etc/init.d/$_HALVO_SERVICE
	for package in "$@"; do
		_halvo_add_config_trigger "config.change" "$package" "$script" reload
	done
}

_halvo_add_reload_interface_trigger() {
	_halvo_add_interface_trigger "interface.*" "$1" "/etc/init.d/$_HALVO_SERVICE" reload
}

# The mount points of the fstab configuration that hold one of `paths`.
_halvo_mounts_for() {
	local mounts=""
	config_load fstab 2>/dev/null
	_halvo_check_mount() {
		local target enabled
		config_get target "$1" target
		config_get_bool enabled "$1" enabled 1
		[ -n "$target" ] && [ "$enabled" = 1 ] || return 0
		for path in $paths; do
			case "$path" in
				"$target"|"$target"/*) append mounts "$target" ;;
			esac
		done
	}
	config_foreach _halvo_check_mount mount
	echo "$mounts"
}

_halvo_add_action_mount_trigger() {
	local action="$1"
	shift
	local paths="$*"
	local mounts
	mounts=$(_halvo_mounts_for)
	[ -n "$mounts" ] || return 0

	_halvo_open_trigger
	json_add_array ""
	json_add_string "" "mount.add"
	json_add_array ""
	json_add_string "" "if"
	set -- $mounts
	if [ "$#" -gt 1 ]; then
		json_add_array ""
		json_add_string "" "or"
	fi
	for m in "$@"; do
		json_add_array ""
		json_add_string "" "eq"
		json_add_string "" "target"
		json_add_string "" "$m"
		json_close_array
	done
	[ "$#" -gt 1 ] && json_close_array
	_halvo_add_run_script "/etc/init.d/$_HALVO_SERVICE" "$action"
	json_close_array
	_halvo_add_delay
	json_close_array
	_halvo_close_trigger
}

_halvo_add_reload_mount_trigger() { _halvo_add_action_mount_trigger reload "$@"; }
_halvo_add_restart_mount_trigger() { _halvo_add_action_mount_trigger restart "$@"; }

# The validate array sits beside triggers: opened from inside the
# triggers array (service_triggers), it leaves it and returns afterwards;
# a second opening continues the same array.
_halvo_open_validate() {
	_HALVO_VALIDATE_LEVEL=$((_HALVO_VALIDATE_LEVEL + 1))
	[ "$_HALVO_VALIDATE_LEVEL" = 1 ] || return 0
	[ "$_HALVO_TRIGGER_LEVEL" -gt 0 ] && json_select ..
	if json_is_a validate array; then
		json_select validate
	else
		json_add_array validate
	fi
	return 0
}

_halvo_close_validate() {
	if [ "$_HALVO_VALIDATE_LEVEL" = 1 ]; then
		json_select ..
		[ "$_HALVO_TRIGGER_LEVEL" -gt 0 ] && json_select triggers
	fi
	_HALVO_VALIDATE_LEVEL=$((_HALVO_VALIDATE_LEVEL - 1))
	return 0
}

_halvo_add_validation() {
	_halvo_open_validate
	"$@"
	_halvo_close_validate
}

_halvo_open_data() { _halvo_nest_open _HALVO_DATA_LEVEL json_add_object data; }
_halvo_close_data() { _halvo_nest_close _HALVO_DATA_LEVEL json_close_object; }

_halvo_add_mdns() {
	local name="$1"
	local proto="$2"
	local port="$3"
	shift 3

	_halvo_open_data
	json_select mdns 2>/dev/null || json_add_object mdns
	json_add_object "${name}_${port}"
	json_add_string service "_${name}._${proto}.local"
	json_add_int port "$port"
	json_add_array txt
	for txt in "$@"; do
		[ -n "$txt" ] && json_add_string "" "$txt"
	done
	json_close_array
	json_close_object
	json_close_object
	_halvo_close_data
}

# ---- calls on running services -------------------------------------------------------

_halvo_set_config_changed() {
	json_init
	json_add_string type "config.change"
	json_add_object data
	json_add_string package "$1"
	json_close_object
	_halvo_send event
}

_halvo_kill() {
	json_init
	json_add_string name "$1"
	[ -n "$2" ] && json_add_string instance "$2"
	_halvo_send delete
}

_halvo_send_signal() {
	local service="$1"
	local instance="$2"
	local signal="$3"

	json_init
	json_add_string name "$service"
	[ -n "$instance" ] && [ "$instance" != "*" ] && json_add_string instance "$instance"
	if [ -n "$signal" ]; then
		signal=$(_halvo_signal_number "$signal") || { json_cleanup; return 1; }
		json_add_int signal "$signal"
	fi
	_halvo_send signal
}

# Loads the `list` reply for a service and selects its instances table;
# 1 when the service is unknown, 2 when it has no instances.
_halvo_select_instances() {
	local service="$1"
	local reply

	json_init
	json_add_string name "$service"
	reply="$(qobi call service list "$(json_dump)" 2>/dev/null)"
	json_cleanup
	json_load "${reply:-{\}}"
	json_select "$service" 2>/dev/null || return 1
	json_select instances 2>/dev/null || return 2
}

_halvo_running() {
	local service="$1"
	local instance="${2:-*}"
	local running names

	_halvo_select_instances "$service" || return 1
	json_get_keys names
	for name in $names; do
		[ "$instance" = "*" ] || [ "$instance" = "$name" ] || continue
		json_select "$name"
		json_get_var running running
		json_select ..
		[ "$running" = 1 ] && return 0
	done
	return 1
}

_halvo_status() {
	local service="$1"
	local instance="$2"

	_halvo_select_instances "$service"
	case "$?" in
		1)
			echo "inactive"
			return 3
			;;
		2)
			[ -z "$instance" ] && { echo "active with no instances"; return 0; }
			echo "unknown instance $instance"
			return 4
			;;
	esac
	if [ -n "$instance" ] && ! json_select "$instance" 2>/dev/null; then
		echo "unknown instance $instance"
		return 4
	fi
	echo "running"
	return 0
}

# ---- validation of configuration sections ----------------------------------------------

vek_validate_section() {
	local _package="$1"
	local _type="$2"
	local _name="$3"
	local _result
	local _error
	shift 3
	_result=$(/sbin/validate_data "$_package" "$_type" "$_name" "$@" 2>/dev/null)
	_error=$?
	eval "$_result"
	[ "$_error" = "0" ] || $(/sbin/validate_data "$_package" "$_type" "$_name" "$@" 1>/dev/null)
	return $_error
}

vek_load_validate() {
	local _package="$1"
	local _type="$2"
	local _name="$3"
	local _function="$4"
	local _option
	local _result
	shift 4
	for _option in "$@"; do
		eval "local ${_option%%:*}"
	done
	vek_validate_section "$_package" "$_type" "$_name" "$@"
	_result=$?
	[ -n "$_function" ] || return $_result
	eval "$_function \"\$_name\" \"\$_result\""
}

# ---- the public names -----------------------------------------------------------------

for _halvo_fn in open_service close_service open_instance close_instance add_instance set_param \
	append_param add_jail add_jail_mount add_jail_mount_rw open_trigger close_trigger add_raw_trigger \
	add_config_trigger add_interface_trigger add_reload_trigger add_reload_interface_trigger \
	add_action_mount_trigger add_reload_mount_trigger add_restart_mount_trigger open_validate \
	close_validate add_validation open_data close_data add_mdns set_config_changed kill send_signal \
	running; do
	eval "halvo_${_halvo_fn}() { _halvo_call _halvo_${_halvo_fn} \"\$@\"; }"
done
unset _halvo_fn

[ -n "$initscript" ] && halvo_lock
