// Minimal definitions of functions whose owners have not landed yet; each
// goes when the real one arrives.
#include <kavro/fs.h>
#include <kavro/list.h>
#include <kavro/errno.h>
#include <kavro/mm_types.h>
#include <kavro/printk.h>
#include <kavro/resource.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

extern "C" {


} // extern "C"
