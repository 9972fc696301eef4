#!/bin/sh
# The shell library every system script sources: the loaded configuration
# package as shell variables with per-section callbacks, list helpers,
# package hooks, account helpers, partition look-ups and the board name.

N="
"

LOAD_STATE=1
LIST_SEP=" "
NO_EXPORT=1

# Runs its arguments only through the command named by DEBUG.
debug () {
	${DEBUG:-:} "$@"
}

# append <var> <value> [<separator>]
append() {
	local var="$1"
	local value="$2"
	local sep="${3:- }"

	eval "export ${NO_EXPORT:+-n} -- \"$var=\${$var:+\${$var}\${value:+\$sep}}\$value\""
}

# list_contains <var> <word>
list_contains() {
	local var="$1"
	local str="$2"
	local val

	eval "val=\" \${$var} \""
	[ "${val%% $str *}" != "$val" ]
}

# xor <hex> <hex>...: printed in lower case, as long as the first.
xor() {
	local val
	local ret="0x$1"
	local retlen=${#1}

	shift
	while [ -n "$1" ]; do
		val="0x$1"
		ret=$((ret ^ val))
		shift
	done

	printf "%0${retlen}x" "$ret"
}

# Names of variables, sections and options: letters, digits and "_" only.
__valid_name() {
	case "$1" in
		""|*[!A-Za-z0-9_]*) return 1 ;;
	esac
	return 0
}

config () {
	local cfgtype="$1"
	local name="$2"

	export ${NO_EXPORT:+-n} CONFIG_NUM_SECTIONS=$((CONFIG_NUM_SECTIONS + 1))
	name="${name:-cfg$CONFIG_NUM_SECTIONS}"
	append CONFIG_SECTIONS "$name"
	export ${NO_EXPORT:+-n} CONFIG_SECTION="$name"
	__valid_name "$name" || return 0
	eval "export ${NO_EXPORT:+-n} \"CONFIG_${name}_TYPE=\$cfgtype\""
	[ -n "$NO_CALLBACK" ] || config_cb "$cfgtype" "$name"
}

option () {
	local varname="$1"; shift
	local value="$*"

	__valid_name "$varname" || return 0
	__valid_name "$CONFIG_SECTION" || return 0
	eval "export ${NO_EXPORT:+-n} \"CONFIG_${CONFIG_SECTION}_${varname}=\$value\""
	[ -n "$NO_CALLBACK" ] || option_cb "$varname" "$*"
}

list() {
	local varname="$1"; shift
	local value="$*"
	local len

	__valid_name "$varname" || return 0
	__valid_name "$CONFIG_SECTION" || return 0
	eval "len=\${CONFIG_${CONFIG_SECTION}_${varname}_LENGTH:-0}"
	[ $len = 0 ] && append CONFIG_LIST_STATE "${CONFIG_SECTION}_${varname}"
	len=$((len + 1))
	eval "export ${NO_EXPORT:+-n} \"CONFIG_${CONFIG_SECTION}_${varname}_ITEM$len=\$value\""
	eval "export ${NO_EXPORT:+-n} \"CONFIG_${CONFIG_SECTION}_${varname}_LENGTH=\$len\""
	append "CONFIG_${CONFIG_SECTION}_${varname}" "$value" "$LIST_SEP"
	[ -n "$NO_CALLBACK" ] || list_cb "$varname" "$*"
}

package() {
	return 0
}

reset_cb() {
	config_cb() { return 0; }
	option_cb() { return 0; }
	list_cb() { return 0; }
}
reset_cb

config_load() {
	[ -n "$IPKG_INSTROOT" ] && return 0
	vek_load "$@"
}

# config_get <var> <section> <option> [<default>], or
# config_get <section> <option> (printed)
config_get() {
	case "$3" in
		"")
			__valid_name "$1" && __valid_name "$2" || return 0
			eval echo "\"\${CONFIG_${1}_${2}:-\${3}}\""
			;;
		*)
			__valid_name "$1" || return 0
			if __valid_name "$2" && __valid_name "$3"; then
				eval "export ${NO_EXPORT:+-n} -- \"$1=\${CONFIG_${2}_${3}:-\${4}}\""
			else
				export ${NO_EXPORT:+-n} -- "$1="
			fi
			;;
	esac
}

# get_bool <value> [<default>]
get_bool() {
	local _tmp="$1"
	case "$_tmp" in
		1|on|true|yes|enabled) _tmp=1 ;;
		0|off|false|no|disabled) _tmp=0 ;;
		*) _tmp="$2" ;;
	esac
	echo -n "$_tmp"
}

# config_get_bool <var> <section> <option> [<default>]
config_get_bool() {
	local _tmp
	config_get _tmp "$2" "$3" "$4"
	_tmp="$(get_bool "$_tmp" "$4")"
	export ${NO_EXPORT:+-n} "$1=$_tmp"
}

config_set() {
	local section="$1"
	local option="$2"
	local value="$3"

	__valid_name "$section" && __valid_name "$option" || return 0
	export ${NO_EXPORT:+-n} "CONFIG_${section}_${option}=${value}"
}

config_unset() {
	config_set "$1" "$2" ""
}

# config_foreach <function> [<type>] [<args>...]
config_foreach() {
	local ___function="$1"
	[ "$#" -ge 1 ] && shift
	local ___type="$1"
	[ "$#" -ge 1 ] && shift
	local section cfgtype

	[ -z "$CONFIG_SECTIONS" ] && return 0
	for section in ${CONFIG_SECTIONS}; do
		config_get cfgtype "$section" TYPE
		[ -n "$___type" ] && [ "x$cfgtype" != "x$___type" ] && continue
		eval "$___function \"\$section\" \"\$@\""
	done
}

# config_list_foreach <section> <option> <function> [<args>...]
config_list_foreach() {
	[ "$#" -ge 3 ] || return 0
	local section="$1"; shift
	local option="$1"; shift
	local function="$1"; shift
	local val
	local len
	local c=1

	__valid_name "$section" && __valid_name "$option" || return 0
	config_get len "${section}" "${option}_LENGTH"
	[ -z "$len" ] && return 0
	while [ $c -le "$len" ]; do
		config_get val "${section}" "${option}_ITEM$c"
		eval "$function \"\$val\" \"\$@\""
		c="$((c + 1))"
	done
}

# include <dir>: every <dir>/*.sh in name order.
include() {
	local file

	for file in $(ls $1/*.sh 2>/dev/null); do
		. $file
	done
}

board_name() {
	[ -e /tmp/sysinfo/board_name ] && cat /tmp/sysinfo/board_name || echo "generic"
}

# cmdline_get_var <name>: every value of <name>=... on the command line.
cmdline_get_var() {
	local var=$1
	local word

	for word in $(cat /proc/cmdline); do
		case "$word" in
			"$var="*) echo "${word#*=}" ;;
		esac
	done
}

find_mtd_index() {
	local PART="$(grep "\"$1\"" /proc/mtd 2>/dev/null | awk -F: '{print $1}')"
	local INDEX="${PART##mtd}"

	echo ${INDEX}
}

find_mtd_part() {
	local INDEX=$(find_mtd_index "$1")
	local PREFIX=/dev/mtdblock

	[ -d /dev/mtdblock ] && PREFIX=/dev/mtdblock/
	echo "${INDEX:+$PREFIX$INDEX}"
}

find_mmc_part() {
	local DEVNAME PARTNAME ROOTDEV

	if grep -q "$1" /proc/mtd 2>/dev/null; then
		echo "" && return 0
	fi

	if [ -n "$2" ]; then
		ROOTDEV="$2"
	else
		ROOTDEV="mmcblk*"
	fi

	for DEVNAME in /sys/block/$ROOTDEV/mmcblk*p*; do
		[ -e "$DEVNAME/uevent" ] || continue
		PARTNAME="$(grep PARTNAME "${DEVNAME}/uevent" | cut -f2 -d'=')"
		[ "$PARTNAME" = "$1" ] && echo "/dev/$(basename "$DEVNAME")" && return 0
	done
}

# ---- accounts ---------------------------------------------------------------

# The account files are changed under a lock on the device; an image being
# prepared (IPKG_INSTROOT) has nobody else writing them.
__account_lock() {
	[ -z "$IPKG_INSTROOT" ] && command -v lock >/dev/null && lock "$1"
}

__account_unlock() {
	[ -z "$IPKG_INSTROOT" ] && command -v lock >/dev/null && lock -u "$1"
}

group_exists() {
	grep -qs "^${1}:" "${IPKG_INSTROOT}/etc/group"
}

group_add() {
	local name="$1"
	local gid="$2"
	local rc

	[ -f "${IPKG_INSTROOT}/etc/group" ] || return 1
	__account_lock /var/lock/group
	echo "${name}:x:${gid}:" >> "${IPKG_INSTROOT}/etc/group"
	rc=$?
	__account_unlock /var/lock/group
	return $rc
}

group_add_next() {
	local gid gids

	gid=$(grep -s "^${1}:" "${IPKG_INSTROOT}/etc/group" | cut -d: -f3)
	if [ -n "$gid" ]; then
		echo $gid
		return
	fi
	gids=$(cut -d: -f3 "${IPKG_INSTROOT}/etc/group")
	gid=32768
	while echo "$gids" | grep -q "^$gid$"; do
		gid=$((gid + 1))
	done
	group_add "$1" "$gid"
	echo $gid
}

# group_add_user <group> <user>: the user joins the member list unless it
# is already one of its members (whole names, so that "dns" is added to a
# group that has "dnsmasq").
group_add_user() {
	local grp="$1"
	local user="$2"
	local line members member

	line=$(grep -s "^${grp}:" "${IPKG_INSTROOT}/etc/group") || return 1
	members="${line##*:}"
	local IFS=,
	for member in $members; do
		[ "$member" = "$user" ] && return 0
	done
	unset IFS
	__account_lock /var/lock/passwd
	if [ -z "$members" ]; then
		sed -i "s/^\(${grp}:[^:]*:[^:]*:\)\$/\1${user}/" "${IPKG_INSTROOT}/etc/group"
	else
		sed -i "s/^\(${grp}:[^:]*:[^:]*:.*\)\$/\1,${user}/" "${IPKG_INSTROOT}/etc/group"
	fi
	__account_unlock /var/lock/passwd
	if [ -z "$IPKG_INSTROOT" ] && [ -x /usr/sbin/selinuxenabled ] && /usr/sbin/selinuxenabled; then
		restorecon /etc/group
	fi
}

user_exists() {
	grep -qs "^${1}:" "${IPKG_INSTROOT}/etc/passwd"
}

user_add() {
	local name="${1}"
	local uid="${2}"
	local gid="${3}"
	local desc="${4:-$1}"
	local home="${5:-/var/run/$1}"
	local shell="${6:-/bin/false}"
	local rc

	[ -z "$uid" ] && {
		local uids=$(cut -d: -f3 "${IPKG_INSTROOT}/etc/passwd")
		uid=32768
		while echo "$uids" | grep -q "^$uid$"; do
			uid=$((uid + 1))
		done
	}
	[ -z "$gid" ] && gid=$uid
	[ -f "${IPKG_INSTROOT}/etc/passwd" ] || return 1
	__account_lock /var/lock/passwd
	echo "${name}:x:${uid}:${gid}:${desc}:${home}:${shell}" >> "${IPKG_INSTROOT}/etc/passwd"
	rc=$?
	echo "${name}:x:0:0:99999:7:::" >> "${IPKG_INSTROOT}/etc/shadow"
	__account_unlock /var/lock/passwd
	return $rc
}

# A group of an entry: "name" (next free gid) or "name=gid".
__group_for() {
	local name="${1%%=*}"
	local gid

	case "$1" in
		*=*) gid="${1#*=}" ;;
	esac
	if [ -n "$gid" ]; then
		group_exists "$name" || group_add "$name" "$gid"
		echo "$gid"
	else
		group_add_next "$name"
	fi
}

# add_group_and_user <package>: the accounts of the control file's
# Require-User field, "user[=uid]:group[=gid][:extra[=gid],extra...]".
add_group_and_user() {
	local pkg="$1"
	local rusers entry

	rusers="$(sed -ne 's/^Require-User: *//p' "${IPKG_INSTROOT}/usr/lib/zaru/info/${pkg}.control" 2>/dev/null)"
	[ -n "$rusers" ] || return 0
	for entry in $rusers; do
		local user="" uid="" group="" gid="" extras="" extra
		local IFS=:
		set -- $entry
		unset IFS
		user="${1%%=*}"
		case "$1" in *=*) uid="${1#*=}" ;; esac
		group="$2"
		extras="$3"
		if [ -n "$group" ]; then
			gid=$(__group_for "$group")
			group="${group%%=*}"
		fi
		user_exists "$user" || user_add "$user" "$uid" "$gid"
		if [ -n "$group" ]; then
			group_add_user "$group" "$user"
		fi
		local IFS=,
		for extra in $extras; do
			unset IFS
			__group_for "$extra" >/dev/null
			group_add_user "${extra%%=*}" "$user"
		done
		unset IFS
	done
}

# ---- package hooks ----------------------------------------------------------

default_prerm() {
	local root="${IPKG_INSTROOT}"
	local pkgname="$(basename ${1%.*})"
	local ret=0
	local filelist="${root}/usr/lib/zaru/info/${pkgname}.list"

	if [ -f "$root/usr/lib/zaru/info/${pkgname}.prerm-pkg" ]; then
		( . "$root/usr/lib/zaru/info/${pkgname}.prerm-pkg" )
		ret=$?
	fi

	local shell="$(command -v bash)"
	for i in $(grep -s "^/etc/init.d/" "$filelist"); do
		if [ -n "$root" ]; then
			${shell:-/bin/sh} "$root/etc/rc.common" "$root$i" disable
		else
			if [ "$PKG_UPGRADE" != "1" ]; then
				"$i" disable
			fi
			"$i" stop
		fi
	done

	return $ret
}

default_postinst() {
	local root="${IPKG_INSTROOT}"
	local pkgname="$(basename ${1%.*})"
	local filelist="${root}/usr/lib/zaru/info/${pkgname}.list"
	local ret=0

	add_group_and_user "${pkgname}"

	if [ -d "$root/rootfs-overlay" ]; then
		cp -R $root/rootfs-overlay/. $root/
		rm -fR $root/rootfs-overlay/
	fi

	if [ -z "$root" ]; then
		if grep -m1 -q -s "^/etc/modules.d/" "$filelist"; then
			/sbin/dozozirera
		fi

		if grep -m1 -q -s "^/etc/sysctl.d/" "$filelist"; then
			/etc/init.d/sysctl restart
		fi

		if grep -m1 -q -s "^/etc/vek-defaults/" "$filelist"; then
			[ -d /tmp/.vek ] || mkdir -p /tmp/.vek
			for i in $(grep -s "^/etc/vek-defaults/" "$filelist"); do
				( [ -f "$i" ] && cd "$(dirname $i)" && . "$i" ) && rm -f "$i"
			done
			vek commit
		fi

		rm -f /tmp/velmor-indexcache
	fi

	if [ -f "$root/usr/lib/zaru/info/${pkgname}.postinst-pkg" ]; then
		( . "$root/usr/lib/zaru/info/${pkgname}.postinst-pkg" )
		ret=$?
	fi

	local shell="$(command -v bash)"
	for i in $(grep -s "^/etc/init.d/" "$filelist"); do
		if [ -n "$root" ]; then
			${shell:-/bin/sh} "$root/etc/rc.common" "$root$i" enable
		else
			if [ "$PKG_UPGRADE" != "1" ]; then
				"$i" enable
			fi
			"$i" start
		fi
	done

	return $ret
}

[ -z "$IPKG_INSTROOT" ] && [ -f /lib/config/vek.sh ] && . /lib/config/vek.sh
