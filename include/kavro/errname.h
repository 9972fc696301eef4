// Symbolic error names: errname(-EINVAL) is "-EINVAL", errname(EINVAL) is
// "EINVAL"; null for a number without a name.
#pragma once

const char *errname(int err);
