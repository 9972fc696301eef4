#!/bin/sh
# File-system checks of the ext family for the block mounting tool.

fsck_e2fsck() {
	local device="$1"
	set -o pipefail
	e2fsck -p "$device" 2>&1 | logger -t "fstab: e2fsck ($device)"
	local status="$?"
	set +o pipefail
	case "$status" in
		0|1) ;; # success
		2) reboot;;
		4) echo "e2fsck ($device): Warning! Uncorrected errors."| logger -t fstab
			return 1
			;;
		*) echo "e2fsck ($device): Error $status. Check not complete."| logger -t fstab
			# The device was not checked: that is no success.
			return 1
			;;
	esac
	return 0
}

fsck_ext2() {
	fsck_e2fsck "$@"
}

fsck_ext3() {
	fsck_e2fsck "$@"
}

fsck_ext4() {
	fsck_e2fsck "$@"
}

append libmount_known_fsck "ext2"
append libmount_known_fsck "ext3"
append libmount_known_fsck "ext4"
