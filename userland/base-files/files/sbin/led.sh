#!/bin/sh
# led.sh set|clear <name>: switches the LED of the first `system` section
# whose name is <name>, or whose sysfs name is <name> and exists, on or
# off; status 1 when no section names it.

. /lib/functions.sh

ACTION="$1"
NAME="$2"

case "$ACTION" in
	set) BRIGHTNESS=1 ;;
	clear) BRIGHTNESS=0 ;;
	*) exit 0 ;;
esac

_led_switch() {
	local name sysfs

	config_get name "$1" name
	config_get sysfs "$1" sysfs
	case "$sysfs" in
		""|*/*|.|..) return 0 ;;
	esac
	if [ "$name" = "$NAME" ] || { [ "$sysfs" = "$NAME" ] && [ -e "/sys/class/leds/$sysfs" ]; }; then
		echo "$BRIGHTNESS" > "/sys/class/leds/$sysfs/brightness"
		exit 0
	fi
}

[ -n "$NAME" ] || exit 1
config_load system
config_foreach _led_switch
exit 1
