// Settings of the root mount and of the first program, from the command
// line.
#pragma once

extern "C" {
extern char *saved_root_name;   // "root="
extern char *root_fs_names;     // "rootfstype="
extern char *root_mount_data;   // "rootflags="
extern int root_wait;           // "rootwait"
extern int root_delay;          // "rootdelay=" (seconds)
extern unsigned long root_mountflags; // "ro" / "rw"
extern int reset_devices;       // "reset_devices"
extern bool rodata_enabled;     // "rodata="
}

#define MS_RDONLY 1ul
#define MS_SILENT 32768ul
