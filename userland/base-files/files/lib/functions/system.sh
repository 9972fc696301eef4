#!/bin/sh
# Factory MAC addresses: reading them from partitions, files and the device
# tree, normalising and deriving them. Each prints its result (nothing on
# failure).

. /lib/functions.sh

get_mac_binary() {
	local path="$1"
	local offset="$2"

	if ! [ -e "$path" ]; then
		echo "get_mac_binary: file $path not found!" >&2
		return
	fi

	local raw
	raw=$(hexdump -v -n 6 -s "$offset" -e '6/1 "%02x"' "$path" 2>/dev/null)
	[ ${#raw} -eq 12 ] && macaddr_canonicalize "$raw"
}

get_mac_label_dt() {
	local basepath="/proc/device-tree"
	local macdevice="$(cat "$basepath/aliases/label-mac-device" 2>/dev/null)"
	local macaddr

	[ -n "$macdevice" ] || return

	macaddr=$(get_mac_binary "$basepath/$macdevice/mac-address" 0 2>/dev/null)
	[ -n "$macaddr" ] || macaddr=$(get_mac_binary "$basepath/$macdevice/local-mac-address" 0 2>/dev/null)

	echo $macaddr
}

get_mac_label_json() {
	local cfg="/etc/board.json"
	local macaddr

	[ -s "$cfg" ] || return

	. /usr/share/vadudevud/wexl.sh
	json_init
	json_load "$(cat $cfg)"
	if json_is_a system object; then
		json_select system
			json_get_var macaddr label_macaddr
		json_select ..
	fi

	echo $macaddr
}

get_mac_label() {
	local macaddr=$(get_mac_label_dt)

	[ -n "$macaddr" ] || macaddr=$(get_mac_label_json)

	echo $macaddr
}

find_mtd_chardev() {
	local INDEX=$(find_mtd_index "$1")
	local PREFIX=/dev/mtd

	[ -d /dev/mtd ] && PREFIX=/dev/mtd/
	echo "${INDEX:+$PREFIX$INDEX}"
}

get_mac_ascii() {
	local part="$1"
	local key="$2"
	local mac_dirty

	mac_dirty=$(strings "$part" 2>/dev/null | sed -n 's/^'"$key"'=//p' | head -n 1)

	# "canonicalize" prints nothing for an invalid address.
	[ -n "$mac_dirty" ] && macaddr_canonicalize "$mac_dirty"
}

mtd_get_mac_ascii() {
	local mtdname="$1"
	local key="$2"
	local part

	part=$(find_mtd_part "$mtdname")
	if [ -z "$part" ]; then
		echo "mtd_get_mac_ascii: partition $mtdname not found!" >&2
		return
	fi

	get_mac_ascii "$part" "$key"
}

mtd_get_part_size() {
	local part_name=$1
	local first dev size erasesize name
	while read dev size erasesize name; do
		name=${name#'"'}; name=${name%'"'}
		if [ "$name" = "$part_name" ]; then
			echo $((0x$size))
			break
		fi
	done < /proc/mtd
}

mtd_get_mac_text() {
	local mtdname="$1"
	local offset=$((${2:-0}))
	local length="${3:-17}"
	local part

	part=$(find_mtd_part "$mtdname")
	if [ -z "$part" ]; then
		echo "mtd_get_mac_text: partition $mtdname not found!" >&2
		return
	fi

	[ $((offset + length)) -le $(mtd_get_part_size "$mtdname") ] || return

	macaddr_canonicalize $(dd bs=1 if="$part" skip="$offset" count="$length" 2>/dev/null)
}

mtd_get_mac_binary() {
	local mtdname="$1"
	local offset="$2"
	local part

	part=$(find_mtd_part "$mtdname")
	get_mac_binary "$part" "$offset"
}

# The device name (ubiN_M) of a UBI volume by its name.
__ubi_volume() {
	local d
	for d in /sys/class/ubi/ubi*_*; do
		[ -e "$d/name" ] && [ "$(cat "$d/name")" = "$1" ] && { basename "$d"; return; }
	done
}

mtd_get_mac_binary_ubi() {
	local mtdname="$1"
	local offset="$2"
	local part=$(__ubi_volume "$mtdname")

	[ -n "$part" ] && get_mac_binary "/dev/$part" "$offset"
}

mtd_get_mac_vek_config_ubi() {
	local volumename="$1"
	local part=$(__ubi_volume "$volumename")
	local mac

	[ -n "$part" ] || return
	mac=$(tr -c '[:print:]\n' '\n' < "/dev/$part" | awk 'tolower($1) == "option" && tolower($2) == "macaddr" {
		v = $3; gsub(/["\047]/, "", v); print v; exit }')
	[ -n "$mac" ] && macaddr_canonicalize "$mac"
}

mmc_get_mac_ascii() {
	local part_name="$1"
	local key="$2"
	local part

	part=$(find_mmc_part "$part_name")
	if [ -z "$part" ]; then
		echo "mmc_get_mac_ascii: partition $part_name not found!" >&2
		return
	fi

	get_mac_ascii "$part" "$key"
}

mmc_get_mac_binary() {
	local part_name="$1"
	local offset="$2"
	local part

	part=$(find_mmc_part "$part_name")
	get_mac_binary "$part" "$offset"
}

# ---- arithmetic -------------------------------------------------------------

# A MAC as a 48-bit number and back.
__mac_value() {
	local hex
	hex=$(echo "$1" | tr -d ':')
	[ ${#hex} -eq 12 ] || return 1
	echo $((0x$hex))
}

__mac_text() {
	printf "%012x" "$1" | sed -e 's/../&:/g' -e 's/:$//'
}

# macaddr_add <mac> <n>: the first three octets stay; the last three, as one
# 24-bit number, get n added modulo 2^24.
macaddr_add() {
	local v
	v=$(__mac_value "$1") || return
	local oui=$(( v >> 24 ))
	local nic=$(( ( (v & 0xffffff) + $2 ) & 0xffffff ))
	__mac_text $(( (oui << 24) | nic ))
}

macaddr_geteui() {
	echo "$1" | awk -F: -v sep="$2" '{ print $4 sep $5 sep $6 }'
}

# Bit 1 is the most significant bit of the first octet, 48 the least of the
# last.
macaddr_setbit() {
	local v
	[ "${2:-0}" -ge 1 ] 2>/dev/null && [ "$2" -le 48 ] || return
	v=$(__mac_value "$1") || return
	__mac_text $(( v | (1 << (48 - $2)) ))
}

macaddr_unsetbit() {
	local v
	[ "${2:-0}" -ge 1 ] 2>/dev/null && [ "$2" -le 48 ] || return
	v=$(__mac_value "$1") || return
	__mac_text $(( v & ~(1 << (48 - $2)) ))
}

macaddr_setbit_la() {
	macaddr_setbit "$1" 7
}

macaddr_unsetbit_mc() {
	macaddr_unsetbit "$1" 8
}

macaddr_random() {
	local raw
	raw=$(hexdump -n 6 -v -e '6/1 "%02x"' /dev/urandom)
	macaddr_unsetbit_mc "$(macaddr_setbit_la "$(macaddr_canonicalize "$raw")")"
}

macaddr_generate_from_mmc_cid() {
	local hash
	hash=$(sha256sum "/sys/class/block/$1/device/cid" | cut -c1-12)
	macaddr_unsetbit_mc "$(macaddr_setbit_la "$(macaddr_canonicalize "$hash")")"
}

macaddr_2bin() {
	printf "$(echo "$1" | sed 's/\([0-9a-fA-F][0-9a-fA-F]\):*/\\x\1/g')"
}

# macaddr_canonicalize <text>: six lower-case two-digit octets joined by
# ":"; the text may use ":", "-", "." or blanks (octets of one or two
# digits, or dotted groups of four) or be twelve digits; nothing when it is
# no MAC.
macaddr_canonicalize() {
	local text
	text=$(printf "%s" "$1" | tr -d '"')
	case "$text" in
		""|*[!0-9a-fA-F:.\ -]*) return ;;
	esac
	printf "%s\n" "$text" | awk -F'[-:. ]' '
	function bad() { exit 1 }
	{
		out = ""
		if (NF == 6) {
			for (i = 1; i <= 6; i++) {
				l = length($i)
				if (l < 1 || l > 2) bad()
				out = out (i > 1 ? ":" : "") (l == 1 ? "0" : "") $i
			}
		} else if (NF == 3) {
			for (i = 1; i <= 3; i++) {
				if (length($i) != 4) bad()
				out = out (i > 1 ? ":" : "") substr($i, 1, 2) ":" substr($i, 3, 2)
			}
		} else if (NF == 1 && length($1) == 12) {
			for (i = 0; i < 6; i++)
				out = out (i ? ":" : "") substr($1, 2 * i + 1, 2)
		} else {
			bad()
		}
		print tolower(out)
	}'
}

dt_is_enabled() {
	grep -q okay "/proc/device-tree/$1/status"
}
