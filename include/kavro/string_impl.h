// Declarations of the routines of lib/string.cpp under the names they are
// compiled with: the C names in the ARM build, "host_"-prefixed names in the
// host build (see kavro/string.h). Only lib/string.cpp and its test use this.
#pragma once

#include <stddef.h>

#ifndef KAVRO_STRFN
#define KAVRO_STRFN(name) name
#endif

extern "C" {
size_t KAVRO_STRFN(strlen)(const char *s);
size_t KAVRO_STRFN(strnlen)(const char *s, size_t max);
char *KAVRO_STRFN(strcpy)(char *dst, const char *src);
char *KAVRO_STRFN(strncpy)(char *dst, const char *src, size_t n);
int KAVRO_STRFN(strcmp)(const char *a, const char *b);
int KAVRO_STRFN(strncmp)(const char *a, const char *b, size_t n);
char *KAVRO_STRFN(strchr)(const char *s, int c);
char *KAVRO_STRFN(strrchr)(const char *s, int c);
void *KAVRO_STRFN(memcpy)(void *dst, const void *src, size_t n);
void *KAVRO_STRFN(memmove)(void *dst, const void *src, size_t n);
int KAVRO_STRFN(memcmp)(const void *a, const void *b, size_t n);
void *KAVRO_STRFN(memchr)(const void *s, int c, size_t n);
void *KAVRO_STRFN(memset)(void *dst, int c, size_t n);
unsigned long KAVRO_STRFN(strtoul)(const char *s, char **end, int base);
}
