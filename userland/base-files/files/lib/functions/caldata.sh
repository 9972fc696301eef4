#!/bin/sh
# Radio calibration data: extracted from partitions or files into
# /lib/firmware/$FIRMWARE or straight into the kernel's firmware request,
# with MAC addresses patched in.

. /lib/functions.sh
. /lib/functions/system.sh

caldata_die() {
	echo "caldata: " "$*"
	exit 1
}

# caldata_dd <source> <target> <count> <offset>
caldata_dd() {
	local source=$1
	local target=$2
	local count=$(($3))
	local offset=$(($4))

	dd if="$source" of="$target" iflag=skip_bytes,fullblock bs=$count skip=$offset count=1 2>/dev/null
	return $?
}

# Copies count bytes at offset of a found device into the requested file;
# dies with "<what>" when the device is not found.
__caldata_extract_from() {
	local device=$1
	local offset=$(($2))
	local count=$(($3))
	local missing=$4

	[ -n "$device" ] || caldata_die "$missing"

	caldata_dd "$device" "/lib/firmware/$FIRMWARE" "$count" "$offset" || \
		caldata_die "failed to extract calibration data from $device"
}

caldata_extract() {
	__caldata_extract_from "$(find_mtd_chardev "$1")" "$2" "$3" "no mtd device found for partition $1"
}

caldata_extract_ubi() {
	local vol=$(__ubi_volume "$1")

	[ -n "$vol" ] || caldata_die "no UBI volume found for $1"
	caldata_dd "/dev/$vol" "/lib/firmware/$FIRMWARE" "$(($3))" "$(($2))" || \
		caldata_die "failed to extract calibration data from $1"
}

caldata_extract_mmc() {
	__caldata_extract_from "$(find_mmc_part "$1")" "$2" "$3" "no mmc partition found for partition $1"
}

caldata_extract_reverse() {
	local part=$1
	local offset=$2
	local count=$(($3))
	local mtd

	mtd=$(find_mtd_chardev "$part")
	[ -n "$mtd" ] || caldata_die "no mtd device found for partition $part"
	# The bytes in reverse order: od gives one per line, tac turns them.
	dd if="$mtd" iflag=skip_bytes,fullblock bs=$count skip=$((offset)) count=1 2>/dev/null | \
		od -A n -v -t x1 | tr -s ' ' '\n' | grep . | tac | \
		while read byte; do printf "\\x$byte"; done > "/lib/firmware/$FIRMWARE" || \
		caldata_die "failed to extract calibration data from $mtd"
}

caldata_from_file() {
	local source=$1
	local offset=$(($2))
	local count=$(($3))
	local target=$4

	[ -n "$target" ] || target=/lib/firmware/$FIRMWARE

	caldata_dd "$source" "$target" "$count" "$offset" || \
		caldata_die "failed to extract calibration data from $source"
}

caldata_sysfsload_from_file() {
	local source=$1
	local offset=$(($2))
	local count=$(($3))
	local target_dir="/sys/$DEVPATH"
	local target="$target_dir/data"

	[ -d "$target_dir" ] || \
		caldata_die "no sysfs dir to write: $target"

	echo 1 > "$target_dir/loading"
	if caldata_dd "$source" "$target" "$count" "$offset"; then
		echo 0 > "$target_dir/loading"
	else
		# The request is aborted: the driver must not take a partial or
		# empty calibration for a good one.
		echo -1 > "$target_dir/loading"
		caldata_die "failed to extract calibration data from $source"
	fi
}

caldata_valid() {
	local expected="$1"
	local target=$2

	[ -n "$target" ] || target=/lib/firmware/$FIRMWARE

	local magic=$(hexdump -v -n 2 -e '2/1 "%02x"' "$target")
	[ "$magic" = "$expected" ]
	return $?
}

# caldata_patch_mac <mac> <mac offset> [<checksum offset>] [<target>]
caldata_patch_mac() {
	local mac=$1
	local mac_offset=$(($2))
	local chksum_offset=$3
	local target=$4

	[ -z "$mac" ] || [ -z "$mac_offset" ] && return

	[ -n "$target" ] || target=/lib/firmware/$FIRMWARE

	[ -n "$chksum_offset" ] && caldata_patch_chksum "$mac" "$mac_offset" "$chksum_offset" "$target"

	macaddr_2bin "$mac" | dd of="$target" conv=notrunc oflag=seek_bytes bs=6 seek=$mac_offset count=1 2>/dev/null || \
		caldata_die "failed to write MAC address to eeprom file"
}

# The checksum at <chksum offset> is the exclusive-or of the data's 16-bit
# words: when the MAC at <mac offset> changes, the old MAC's three words are
# taken out of it and the new one's put in.
caldata_patch_chksum() {
	local mac=$1
	local mac_offset=$(($2))
	local chksum_offset=$(($3))
	local target=$4
	local xor_mac xor_fw_mac xor_fw_chksum

	xor_mac=${mac//:/}
	xor_mac="${xor_mac:0:4} ${xor_mac:4:4} ${xor_mac:8:4}"

	xor_fw_mac=$(hexdump -v -n 6 -s $mac_offset -e '/1 "%02x"' "$target")
	xor_fw_mac="${xor_fw_mac:0:4} ${xor_fw_mac:4:4} ${xor_fw_mac:8:4}"

	xor_fw_chksum=$(hexdump -v -n 2 -s $chksum_offset -e '/1 "%02x"' "$target")
	xor_fw_chksum=$(xor $xor_fw_chksum $xor_fw_mac $xor_mac)

	printf "\\x${xor_fw_chksum:0:2}\\x${xor_fw_chksum:2:2}" | \
		dd of="$target" conv=notrunc bs=1 seek=$chksum_offset count=2 2>/dev/null
}
