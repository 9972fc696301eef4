#!/bin/sh
# Helpers of board-specific first-boot scripts that move the configuration
# along with renamed kernel objects.

. /lib/functions.sh

# _migrate_led_sysfs <section> <new sysfs>: written and logged.
_migrate_led_sysfs() {
	local name

	config_get name "$1" name
	vek -q set "system.$1.sysfs=$2"
	logger -t led-migration "sysfs option of LED \"$name\" updated to $2"
}

_migrate_led() {
	local section="$1" sysfs new changed="" pair old repl
	shift

	config_get sysfs "$section" sysfs
	[ -n "$sysfs" ] || return 0
	for pair in "$@"; do
		old="${pair%%=*}"
		repl="${pair#*=}"
		new="${sysfs/$old/$repl}"
		[ "$new" != "$sysfs" ] && changed="$new"
	done
	[ -n "$changed" ] && _migrate_led_sysfs "$section" "$changed"
	return 0
}

# migrate_leds <old>=<new>...: each pair replaces the first match in the
# sysfs name of every LED (as loaded); the last pair that changes it wins.
migrate_leds() {
	config_load system
	config_foreach _migrate_led led "$@"
}

_remove_devicename_led() {
	local section="$1" sysfs exception
	shift

	config_get sysfs "$section" sysfs
	case "$sysfs" in
		*:*:*) ;;
		*) return 0 ;;
	esac
	for exception in "$@"; do
		case "$sysfs" in
			"$exception":*) return 0 ;;
		esac
	done
	_migrate_led_sysfs "$section" "${sysfs#*:}"
}

# remove_devicename_leds [<exception>...]: "device:colour:function" LED
# names lose their device part, unless it is one of the exceptions.
remove_devicename_leds() {
	config_load system
	config_foreach _remove_devicename_led led "$@"
}

# migrations_apply <package>: commits the package when it has changes.
migrations_apply() {
	[ -n "$(vek changes "$1" 2>/dev/null)" ] && vek -q commit "$1"
	return 0
}
