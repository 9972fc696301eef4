/* The kernel side's <string.h>: what freestanding code (ours and the libfdt
 * archive) calls, implemented in lib/string.cpp. Used only in the ARM
 * build; the host build has the C library's. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
char *strcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t n);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
void *memset(void *dst, int c, size_t n);
#ifdef __cplusplus
}
#endif
