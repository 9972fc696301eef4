#!/bin/sh
# The configuration store's shell side: a package's sections, options and
# lists become shell variables through the commands of functions.sh.

vek_load() {
	local PACKAGE="$1"
	local DATA
	local RET
	local VAR

	if [ -z "$CONFIG_APPEND" ]; then
		for VAR in $CONFIG_LIST_STATE; do
			export ${NO_EXPORT:+-n} "CONFIG_${VAR}="
			export ${NO_EXPORT:+-n} "CONFIG_${VAR}_LENGTH="
		done
		export ${NO_EXPORT:+-n} CONFIG_LIST_STATE=
		export ${NO_EXPORT:+-n} CONFIG_SECTIONS=
		export ${NO_EXPORT:+-n} CONFIG_NUM_SECTIONS=0
		export ${NO_EXPORT:+-n} CONFIG_SECTION=
	fi

	DATA="$(/sbin/vek ${VEK_CONFIG_DIR:+-c "$VEK_CONFIG_DIR"} -P /var/state -S -n export "$PACKAGE" 2>/dev/null)"
	RET="$?"
	[ "$RET" != 0 ] || [ -z "$DATA" ] || eval "$DATA"
	unset DATA

	[ -n "$CONFIG_SECTION" ] && config_cb
	return "$RET"
}
