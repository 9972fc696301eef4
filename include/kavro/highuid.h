// 16-bit user and group identities of the old system calls.
#pragma once

#include <kavro/types.h>

extern "C" {
// What a 16-bit call reports for an identity that does not fit (65534).
extern int overflowuid;
extern int overflowgid;
}

typedef u16 old_uid_t;
typedef u16 old_gid_t;

static inline old_uid_t high2lowuid(u32 uid) { return uid & ~0xffffu ? (old_uid_t)overflowuid : (old_uid_t)uid; }
static inline old_gid_t high2lowgid(u32 gid) { return gid & ~0xffffu ? (old_gid_t)overflowgid : (old_gid_t)gid; }
// 65535 is "leave unchanged", as -1 is for the full-width calls.
static inline u32 low2highuid(old_uid_t uid) { return uid == (old_uid_t)-1 ? (u32)-1 : (u32)uid; }
static inline u32 low2highgid(old_gid_t gid) { return gid == (old_gid_t)-1 ? (u32)-1 : (u32)gid; }
