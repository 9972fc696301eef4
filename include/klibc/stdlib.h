/* The kernel side's <stdlib.h>: only the conversion that libfdt and the
 * parsers use; implemented in lib/string.cpp. ARM build only. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
unsigned long strtoul(const char *s, char **end, int base);
#ifdef __cplusplus
}
#endif
