#!/bin/sh
# The hooks of the preinit stage and the root-switching helpers.
#
# A hook <name> is the variable <name>_hook: a blank-separated list of
# function names. PI_STACK_LIST lists the declared hooks in order. While
# PI_HOOK_SPLICE is set, additions are collected in <name>_hook_splice and
# run before the hook's earlier functions once the splice is finished.
# PI_RAN_<function> marks a function that has run: each runs once.

boot_hook_splice_start() {
	PI_HOOK_SPLICE=1
}

boot_hook_splice_finish() {
	local hook
	for hook in $PI_STACK_LIST; do
		local v
		eval "v=\"\${${hook}_splice:+\$${hook}_splice }\$${hook}\""
		eval "${hook}=\"\$v\""
		eval "${hook}_splice="
	done
	unset PI_HOOK_SPLICE
}

boot_hook_init() {
	local hook="${1}_hook"
	PI_STACK_LIST="${PI_STACK_LIST:+$PI_STACK_LIST }$hook"
	eval "$hook="
}

boot_hook_add() {
	local hook="${1}_hook${PI_HOOK_SPLICE:+_splice}"
	local function="$2"

	[ -n "$function" ] || return 0
	eval "$hook=\"\${$hook:+\$$hook }\$function\""
}

# boot_hook_shift <name> <var>: the hook's first function into <var>.
boot_hook_shift() {
	local hook="${1}_hook"
	local rvar="${2}"
	local v

	eval "v=\"\$$hook\""
	[ -n "$v" ] || return 1
	local first="${v%% *}"
	local rest=""
	[ "$first" != "$v" ] && rest="${v#* }"
	eval "$hook=\"\$rest\""
	eval "$rvar=\"\$first\""
	return 0
}

boot_run_hook() {
	local hook="$1"
	local func

	while boot_hook_shift "$hook" func; do
		local ran
		eval "ran=\"\$PI_RAN_$func\""
		[ -n "$ran" ] && continue
		eval "PI_RAN_$func=1"
		$func "$1" "$2"
	done
}

# pivot <new_root> <old_root>
pivot() {
	mount -o noatime,move /proc "$1/proc" && \
	pivot_root "$1" "$1$2" && {
		mount -o noatime,move "$2/dev" /dev
		mount -o noatime,move "$2/tmp" /tmp
		mount -o noatime,move "$2/sys" /sys 2>&-
		mount -o noatime,move "$2/overlay" /overlay 2>&-
		return 0
	}
}

# fopivot <rw_root> <work_dir> <ro_root>
fopivot() {
	mount -o noatime,lowerdir=/,upperdir="$1",workdir="$2" -t overlay "overlayfs:$1" /mnt
	pivot /mnt "$3"
}

ramoverlay() {
	mkdir -p /tmp/root
	mount -t tmpfs -o noatime,mode=0755 root /tmp/root
	mkdir -p /tmp/root/root /tmp/root/work
	fopivot /tmp/root/root /tmp/root/work /rom
}
