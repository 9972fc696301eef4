// The kernel's release and the version banner (also /proc/version).
#pragma once

#define KAVRO_RELEASE "6.1.0"

extern "C" {
extern const char kavro_banner[];
extern const char kavro_release[];
}
