// mount(2) flags.
#pragma once

// Lists the bits and command numbers of two generations of mount calls. The MS_ bits all travel in
// the single flags word of mount(2), whereas the newer calls split the work: fsconfig takes a
// command, move_mount its own flags, and mount_setattr a record of bits to set and clear. The
// groups reuse the same values, so a constant is meaningful only with its own call.
#define MS_RDONLY 0x1
#define MS_NOSUID 0x2
#define MS_NODEV 0x4
#define MS_NOEXEC 0x8
#define MS_SYNCHRONOUS 0x10
#define MS_REMOUNT 0x20
#define MS_MANDLOCK 0x40
#define MS_DIRSYNC 0x80
#define MS_NOSYMFOLLOW 0x100
#define MS_NOATIME 0x400
#define MS_NODIRATIME 0x800
#define MS_BIND 0x1000
#define MS_MOVE 0x2000
#define MS_REC 0x4000
#define MS_SILENT 0x8000
#define MS_POSIXACL 0x10000
#define MS_UNBINDABLE 0x20000
#define MS_PRIVATE 0x40000
#define MS_SLAVE 0x80000
#define MS_SHARED 0x100000
#define MS_RELATIME 0x200000
#define MS_KERNMOUNT 0x400000
#define MS_I_VERSION 0x800000
#define MS_STRICTATIME 0x1000000
#define MS_LAZYTIME 0x2000000
#define MS_MGC_VAL 0xC0ED0000
// Selects the upper half, where old callers put MS_MGC_VAL. Flags from MS_POSIXACL up lie there
// too, so drop the half only when all of it equals the magic: 0xC0ED0001 then leaves MS_RDONLY.
#define MS_MGC_MSK 0xffff0000

// umount2 flags.
#define MNT_FORCE 0x1
#define MNT_DETACH 0x2
#define MNT_EXPIRE 0x4
#define UMOUNT_NOFOLLOW 0x8

// fsopen, fspick, fsmount and open_tree flags.
#define FSOPEN_CLOEXEC 0x1
#define FSPICK_CLOEXEC 0x1
#define FSPICK_SYMLINK_NOFOLLOW 0x2
#define FSPICK_NO_AUTOMOUNT 0x4
#define FSPICK_EMPTY_PATH 0x8
#define FSMOUNT_CLOEXEC 0x1
#define OPEN_TREE_CLONE 0x1
// Not bit 0 as in the other CLOEXEC flags here, since OPEN_TREE_CLONE has that bit.
#define OPEN_TREE_CLOEXEC 0x80000 // O_CLOEXEC
#ifndef AT_RECURSIVE
#define AT_RECURSIVE 0x8000
#endif

// fsconfig commands.
enum fsconfig_command {
    FSCONFIG_SET_FLAG = 0,
    FSCONFIG_SET_STRING = 1,
    FSCONFIG_SET_BINARY = 2,
    FSCONFIG_SET_PATH = 3,
    FSCONFIG_SET_PATH_EMPTY = 4,
    FSCONFIG_SET_FD = 5,
    // The SET commands before this supply parameters; the CMD ones act on the configuration
    // gathered so far.
    FSCONFIG_CMD_CREATE = 6,
    FSCONFIG_CMD_RECONFIGURE = 7,
    FSCONFIG_CMD_CREATE_EXCL = 8,
};

// move_mount flags.
#define MOVE_MOUNT_F_SYMLINKS 0x00000001
#define MOVE_MOUNT_F_AUTOMOUNTS 0x00000002
#define MOVE_MOUNT_F_EMPTY_PATH 0x00000004
#define MOVE_MOUNT_T_SYMLINKS 0x00000010
#define MOVE_MOUNT_T_AUTOMOUNTS 0x00000020
#define MOVE_MOUNT_T_EMPTY_PATH 0x00000040
#define MOVE_MOUNT_SET_GROUP 0x00000100
#define MOVE_MOUNT_BENEATH 0x00000200
// The union of the flags above: 0x007 for the source, 0x070 for the target, plus 0x100 and 0x200.
// A new flag must be added here too.
#define MOVE_MOUNT__MASK 0x00000377

// Mount attributes of fsmount and mount_setattr.
#define MOUNT_ATTR_RDONLY 0x00000001
#define MOUNT_ATTR_NOSUID 0x00000002
#define MOUNT_ATTR_NODEV 0x00000004
#define MOUNT_ATTR_NOEXEC 0x00000008
// A three-bit field holding one choice, not separate flags. RELATIME is 0, so it can be found only
// by comparing the masked field, and a change of mode has to clear the whole field first.
#define MOUNT_ATTR__ATIME 0x00000070
#define MOUNT_ATTR_RELATIME 0x00000000
#define MOUNT_ATTR_NOATIME 0x00000010
#define MOUNT_ATTR_STRICTATIME 0x00000020
#define MOUNT_ATTR_NODIRATIME 0x00000080
#define MOUNT_ATTR_IDMAP 0x00100000
#define MOUNT_ATTR_NOSYMFOLLOW 0x00200000

// mount_setattr's argument; later versions may be longer.
struct mount_attr {
    unsigned long long attr_set;
    unsigned long long attr_clr;
    unsigned long long propagation;
    unsigned long long userns_fd;
};
// Four 8-byte fields. It stays 32 when the record grows, because it marks the shortest form.
#define MOUNT_ATTR_SIZE_VER0 32
