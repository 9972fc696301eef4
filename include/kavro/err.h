// Error pointers: a pointer-returning function encodes -errno in the top
// 4095 values of the address space.
#pragma once

#include <kavro/compiler.h>
#include <kavro/errno.h>

static inline void *ERR_PTR(long error) { return (void *)error; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline bool IS_ERR_VALUE(uintptr_t x) { return x >= (uintptr_t)-MAX_ERRNO; }
static inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE((uintptr_t)ptr); }
static inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }
