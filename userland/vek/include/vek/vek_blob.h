// Sections as blobmsg tables: options are converted under a list of typed
// parameters, and two such tables are compared slot by slot.
#pragma once

#include <vek/vek.h>
#include <vadudevud/blobmsg.h>

// Element type of an array parameter (BLOBMSG_TYPE_STRING when absent).
struct vek_blob_param_info {
    enum blobmsg_type type;
};

struct vek_blob_param_list {
    int n_params;
    const blobmsg_policy *params;
    const vek_blob_param_info *info;   // per parameter, may be null
    int n_next;
    const vek_blob_param_list *const *next;   // applied to the same section
};

// Adds the section's options to buf; returns the number of attributes added
// (those of the further parameter lists included), or a negative number when
// the buffer cannot grow.
int vek_to_blob(blob_buf *buf, vek_section *s, const vek_blob_param_list *params);
// Slots that differ between two parsed tables of params->n_params entries.
// With diff_bits, bit i is set for each differing slot (the caller clears
// the bitmap) and the result says whether any differed; without, the result
// is true at the first difference.
bool vek_blob_diff(blob_attr **tb1, blob_attr **tb2, const vek_blob_param_list *params,
                   unsigned long *diff_bits);
bool vek_blob_check_equal(blob_attr *a, blob_attr *b, const vek_blob_param_list *params);
