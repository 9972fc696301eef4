/*
 * Turns lists of capability names into 64-bit masks and puts those masks onto the calling process.
 * Both ways of reading, from a table or from a file, end in parse_members, which fills one
 * capability_sets. capabilities_check tests that the sets agree; capabilities_drop_bounding trims
 * the bounding set before the user changes, and capabilities_apply sets the others afterwards. Bit
 * n of a mask stands for capability number n, so the name table ties names, masks and kernel
 * numbers together.
 */
#include "jail.h"

#include "kabi.h"

#include <vadudevud/blobmsg.h>
#include <vadudevud/blobmsg_json.h>
#include <vadudevud/ulog.h>

#include <cerrno>
#include <cstring>

namespace {

// The index is the kernel's capability number, so entries can be neither reordered nor left out.
// With CAP_LAST at 40 there are 41 of them; raising it without adding a name would leave a null
// pointer for strcmp in capability_number.
const char *const names[CAP_LAST + 1] = {
    "CAP_CHOWN",           "CAP_DAC_OVERRIDE",  "CAP_DAC_READ_SEARCH", "CAP_FOWNER",
    "CAP_FSETID",          "CAP_KILL",          "CAP_SETGID",          "CAP_SETUID",
    "CAP_SETPCAP",         "CAP_IMMUTABLE", "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST",
    "CAP_NET_ADMIN",       "CAP_NET_RAW",       "CAP_IPC_LOCK",        "CAP_IPC_OWNER",
    "CAP_SYS_MODULE",      "CAP_SYS_RAWIO",     "CAP_SYS_CHROOT",      "CAP_SYS_PTRACE",
    "CAP_SYS_PACCT",       "CAP_SYS_ADMIN",     "CAP_SYS_BOOT",        "CAP_SYS_NICE",
    "CAP_SYS_RESOURCE",    "CAP_SYS_TIME",      "CAP_SYS_TTY_CONFIG",  "CAP_MKNOD",
    "CAP_LEASE",           "CAP_AUDIT_WRITE",   "CAP_AUDIT_CONTROL",   "CAP_SETFCAP",
    "CAP_MAC_OVERRIDE",    "CAP_MAC_ADMIN",     "CAP_SYSLOG",          "CAP_WAKE_ALARM",
    "CAP_BLOCK_SUSPEND",   "CAP_AUDIT_READ",    "CAP_PERFMON",         "CAP_BPF",
    "CAP_CHECKPOINT_RESTORE",
};

// An absent member arrives as a null list and counts as an empty set. After a failure the mask may
// hold the bits gathered so far, so callers go by the result.
bool parse_list(blob_attr *list, uint64_t &mask)
{
    mask = 0;
    if (!list)
        return true;
    if (blobmsg_type(list) != BLOBMSG_TYPE_ARRAY) {
        ULOG_ERR("jail: capability sets must be lists\n");
        return false;
    }
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, list, rem) {
        int nr = blobmsg_type(cur) == BLOBMSG_TYPE_STRING ? capability_number(blobmsg_get_string(cur)) : -1;
        if (nr < 0) {
            ULOG_ERR("jail: unknown capability %s\n",
                     blobmsg_type(cur) == BLOBMSG_TYPE_STRING ? blobmsg_get_string(cur) : "(not a string)");
            return false;
        }
        // The 64-bit one matters because numbers reach 40: CAP_BPF is 39 and gives 0x8000000000,
        // which a 32-bit int can't hold. A repeated name changes nothing.
        mask |= 1ull << nr;
    }
    return true;
}

// The highest capability this kernel knows: the bounding set reads up to it.
int last_cap()
{
    int last = CAP_LAST;
    // Reading a number the kernel doesn't know fails, so a kernel ending at 37 fails for 40, 39
    // and 38 and gives 37. Starting at CAP_LAST also keeps the result a valid index into names on
    // a newer kernel.
    while (last > 0 && prctl(PR_CAPBSET_READ, last, 0, 0, 0) < 0)
        last--;
    return last;
}

bool get_sets(uint64_t &e, uint64_t &p, uint64_t &i)
{
    // Version 3 of the interface fills two elements, the low 32 capabilities first, and pid 0
    // means the calling thread.
    cap_user_header h = {CAPABILITY_VERSION_3, 0};
    cap_user_data d[2] = {};
    if (capget(&h, d))
        return false;
    // Capability 39 is bit 7 of the second element. The cast comes before the shift because
    // shifting a 32-bit value by 32 is undefined.
    e = d[0].effective | uint64_t(d[1].effective) << 32;
    p = d[0].permitted | uint64_t(d[1].permitted) << 32;
    i = d[0].inheritable | uint64_t(d[1].inheritable) << 32;
    return true;
}

} // namespace

int capability_number(const char *name)
{
    for (int i = 0; i <= CAP_LAST; i++)
        if (!strcmp(names[i], name))
            return i;
    return -1;
}

const char *capability_name(int nr)
{
    return nr >= 0 && nr <= CAP_LAST ? names[nr] : "?";
}

namespace {

bool parse_members(void *data, unsigned len, capability_sets &caps)
{
    enum { C_BOUNDING, C_EFFECTIVE, C_AMBIENT, C_PERMITTED, C_INHERITABLE, __C_MAX };
    // The types are left open so that a member of the wrong type reaches parse_list and is
    // reported. With an array type here, blobmsg_parse would pass over it as if it were absent.
    static const blobmsg_policy pol[__C_MAX] = {
        {"bounding", BLOBMSG_TYPE_UNSPEC},  {"effective", BLOBMSG_TYPE_UNSPEC},
        {"ambient", BLOBMSG_TYPE_UNSPEC},   {"permitted", BLOBMSG_TYPE_UNSPEC},
        {"inheritable", BLOBMSG_TYPE_UNSPEC},
    };
    blob_attr *tb[__C_MAX];
    // Clearing first means that given stays false when a list fails and that no earlier contents
    // survive.
    caps = capability_sets();
    blobmsg_parse(pol, __C_MAX, tb, data, len);
    if (!parse_list(tb[C_BOUNDING], caps.bounding) || !parse_list(tb[C_EFFECTIVE], caps.effective) ||
        !parse_list(tb[C_AMBIENT], caps.ambient) || !parse_list(tb[C_PERMITTED], caps.permitted) ||
        !parse_list(tb[C_INHERITABLE], caps.inheritable))
        return false;
    // Set even when the five lists are all absent, which tells an empty table from no capabilities
    // at all.
    caps.given = true;
    return true;
}

} // namespace

bool capabilities_parse(blob_attr *table, capability_sets &caps)
{
    if (!table || blobmsg_type(table) != BLOBMSG_TYPE_TABLE) {
        ULOG_ERR("jail: capabilities must be an object\n");
        return false;
    }
    return parse_members(blobmsg_data(table), unsigned(blobmsg_len(table)), caps);
}

bool capabilities_load(const char *file, capability_sets &caps)
{
    blob_buf b = {};
    blobmsg_buf_init(&b);
    bool ok = blobmsg_add_json_from_file(&b, file);
    if (!ok) {
        ULOG_ERR("jail: failed to load %s\n", file);
    } else {
        // The file's top level holds the five lists itself, so the buffer's contents are parsed
        // directly, without the table attribute that capabilities_parse unwraps.
        ok = parse_members(blob_data(b.head), unsigned(blob_len(b.head)), caps);
    }
    blob_buf_free(&b);
    return ok;
}

bool capabilities_check(const capability_sets &caps)
{
    // One union is enough, since a bit in any of the four needs its bounding bit. With effective
    // holding bit 12 and bounding empty, the check fails on CAP_NET_ADMIN (12).
    uint64_t all = caps.effective | caps.permitted | caps.inheritable | caps.ambient;
    for (int i = 0; i <= CAP_LAST; i++)
        if ((all >> i & 1) && !(caps.bounding >> i & 1)) {
            ULOG_ERR("jail: capability %s (%d) is not in bounding set\n", names[i], i);
            return false;
        }
    return true;
}

bool capabilities_drop_bounding(const capability_sets &caps)
{
    int last = last_cap();
    for (int i = 0; i <= last; i++) {
        if (caps.bounding >> i & 1) {
            ulog(LOG_DEBUG, "jail: keeping capability %s (%d)\n", names[i], i);
            continue;
        }
        ulog(LOG_DEBUG, "jail: dropping capability %s (%d) from bounding set\n", names[i], i);
        // EINVAL is passed over as a number the kernel doesn't have; other errors, such as a
        // missing CAP_SETPCAP, stop the launch step.
        if (prctl(PR_CAPBSET_DROP, i, 0, 0, 0) && errno != EINVAL) {
            ULOG_ERR("jail: failed to drop capability %s: %m\n", names[i]);
            return false;
        }
    }
    // The permitted set survives the change of user.
    prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
    return true;
}

bool capabilities_apply(const capability_sets &caps)
{
    uint64_t e, p, i;
    if (get_sets(e, p, i))
        ulog(LOG_DEBUG, "jail: old capabilities: Pe=%016llx Pp=%016llx Pi=%016llx\n", (unsigned long long)e,
             (unsigned long long)p, (unsigned long long)i);
    cap_user_header h = {CAPABILITY_VERSION_3, 0};
    cap_user_data d[2];
    d[0] = {uint32_t(caps.effective), uint32_t(caps.permitted), uint32_t(caps.inheritable)};
    d[1] = {uint32_t(caps.effective >> 32), uint32_t(caps.permitted >> 32), uint32_t(caps.inheritable >> 32)};
    if (capset(&h, d)) {
        ULOG_ERR("jail: failed to set capabilities: %m\n");
        return false;
    }
    if (get_sets(e, p, i))
        ulog(LOG_DEBUG, "jail: new capabilities: Pe=%016llx Pp=%016llx Pi=%016llx\n", (unsigned long long)e,
             (unsigned long long)p, (unsigned long long)i);
    // The ambient set comes after capset because the kernel raises a capability there only if it
    // is already both permitted and inheritable.
    int last = last_cap();
    for (int c = 0; c <= last; c++) {
        if (caps.ambient >> c & 1) {
            ulog(LOG_DEBUG, "jail: raising capability %s (%d) to ambient set\n", names[c], c);
            if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, c, 0, 0)) {
                ULOG_ERR("jail: failed to raise capability %s: %m\n", names[c]);
                return false;
            }
        } else if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, c, 0, 0) > 0) {
            ulog(LOG_DEBUG, "jail: dropping capability %s (%d) from ambient set\n", names[c], c);
            // Ambient bits inherited from before and not asked for are lowered, so that they don't
            // pass to the program through execve.
            prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, c, 0, 0);
        }
    }
    return true;
}
