// The initial RAM file system: cpio "newc" archives unpacked into the root.
#pragma once

#include <kavro/types.h>

extern "C" {
// Unpacks every archive in buf (plain or xz-compressed, joined with zero
// padding) into the current root. Null on success, else the reason.
const char *unpack_to_rootfs(const char *buf, unsigned long len);
}
