// Generic netlink: families multiplexed over protocol 16 by message type,
// their registration, the request dispatch with attribute parsing and
// permissions, and the controller family "nlctrl".
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/mutex.h>
#include <kavro/netlink.h>
#include <kavro/slab.h>
#include <kavro/sock.h>

#ifndef CAP_NET_ADMIN
#define CAP_NET_ADMIN 12
#endif

namespace {

// Slot 0 belongs to the controller, so 63 families can take a dynamic id before registration
// returns -ENOMEM.
constexpr unsigned int kMaxFamilies = 64;
constexpr int kFirstDynamicId = GENL_ID_CTRL + 1;
constexpr unsigned int kCtrlNotifyGroup = 16;
constexpr unsigned int kLastGroup = 32;

DEFINE_MUTEX(genl_mutex);
// Slot i holds the family with id GENL_ID_CTRL + i, and a null slot is free. The table keeps the
// pointer given at registration rather than a copy, so the structure must stay valid until it is
// unregistered. Slots are written under genl_mutex.
genl_family *families[kMaxFamilies];
// The next multicast group number to hand out. It only moves up: unregistering a family clears its
// slot but leaves this counter alone.
unsigned int next_group = kCtrlNotifyGroup + 1;
// Null until genl_init creates the socket. The senders below test it, so a family may register
// earlier and simply goes unannounced.
struct sock *genl_sock;

int family_index(int id) { return id - GENL_ID_CTRL; }

// The length must be 1 to GENL_NAMSIZ - 1. A result of GENL_NAMSIZ from strnlen means that no
// terminator was found within the array, so such a name is refused too.
bool valid_name(const char *name)
{
    size_t n = strnlen(name, GENL_NAMSIZ);
    return n > 0 && n < GENL_NAMSIZ;
}

int put_family(sk_buff *skb, const genl_family *f, u32 portid, u32 seq, int flags, u8 cmd);

// Announces a family's arrival or departure to the controller's group. It returns nothing: with no
// listener, no memory or a message that does not fit, the notice is dropped and the registration
// result stays as it was.
void ctrl_notify(const genl_family *f, u8 cmd)
{
    if (!genl_sock || !netlink_has_listeners(genl_sock, kCtrlNotifyGroup))
        return;
    sk_buff *skb = nlmsg_new(1024, GFP_KERNEL);
    if (!skb)
        return;
    // Port and sequence are zero because no request is being answered. The buffer still belongs to
    // this function on failure and is freed here.
    if (put_family(skb, f, 0, 0, 0, cmd) < 0) {
        kfree_skb(skb);
        return;
    }
    *NETLINK_CB(skb) = {};
    NETLINK_CB(skb)->dst_group = kCtrlNotifyGroup;
    NETLINK_CB(skb)->sk = genl_sock;
    netlink_broadcast(genl_sock, skb, 0, kCtrlNotifyGroup, GFP_KERNEL);
}

} // namespace

// Serialises changes to the family table and the request handlers. genl_rcv holds it while
// handlers run and the mutex does not nest, so a doit handler must not call genl_register_family
// or genl_unregister_family, which take it again.
void genl_lock() { mutex_lock(&genl_mutex); }
void genl_unlock() { mutex_unlock(&genl_mutex); }

const genl_family *genl_family_find_byid(unsigned int id)
{
    int i = family_index((int)id);
    // Message types below GENL_ID_CTRL give a negative index and types past the table give one of
    // 64 or more; both must be caught before the array is read, since the id can come straight
    // from a request.
    if (i < 0 || (unsigned int)i >= kMaxFamilies)
        return nullptr;
    return families[i];
}

const genl_family *genl_family_find_byname(const char *name)
{
    for (genl_family *f : families)
        if (f && !strncmp(f->name, name, GENL_NAMSIZ))
            return f;
    return nullptr;
}

int genl_register_family(genl_family *family)
{
    if (!valid_name(family->name))
        return -EINVAL;
    // Command numbers must be unique within a family: the lookup in genl_rcv_msg runs through the
    // whole array without stopping, so with duplicates the last would silently win. This reads
    // only the caller's structure and needs no lock.
    for (unsigned int i = 0; i < family->n_ops; i++)
        for (unsigned int j = i + 1; j < family->n_ops; j++)
            if (family->ops[i].cmd == family->ops[j].cmd)
                return -EINVAL;
    genl_lock();
    int err = 0;
    // The name test and the store into the table happen under one hold of the lock; otherwise two
    // callers could both find the same name free.
    if (genl_family_find_byname(family->name)) {
        err = -EEXIST;
        goto out;
    }
    if (!strcmp(family->name, "nlctrl")) {
        family->id = GENL_ID_CTRL;
    } else {
        family->id = 0;
        // Takes the lowest free slot, so the id of an unregistered family can be given to a later
        // one.
        for (int id = kFirstDynamicId; family_index(id) < (int)kMaxFamilies; id++)
            if (!families[family_index(id)]) {
                family->id = id;
                break;
            }
        // Zero serves as the mark for a full table, as every dynamic id is above GENL_ID_CTRL.
        if (!family->id) {
            err = -ENOMEM;
            goto out;
        }
    }
    if (family->n_mcgrps) {
        // The controller's group has a fixed number and does not draw on next_group, which starts
        // just past it.
        if (family->id == GENL_ID_CTRL) {
            family->mcgrp_offset = kCtrlNotifyGroup;
        } else {
            // The last number needed is next_group + n_mcgrps - 1. With next_group at 30, three
            // groups end at 32 and fit, while four would end at 33 and are refused.
            if (next_group + family->n_mcgrps - 1 > kLastGroup) {
                err = -ENOMEM;
                goto out;
            }
            family->mcgrp_offset = next_group;
            next_group += family->n_mcgrps;
        }
    }
    // The slot is filled last, after every check that can fail, so an error leaves the table
    // unchanged.
    families[family_index(family->id)] = family;
out:
    genl_unlock();
    if (!err)
        ctrl_notify(family, CTRL_CMD_NEWFAMILY);
    return err;
}

int genl_unregister_family(const genl_family *family)
{
    genl_lock();
    int i = family_index(family->id);
    // Comparing the pointer as well as the range keeps a structure that was never registered, or
    // whose id now belongs to another family, from clearing someone else's slot.
    bool found = i >= 0 && (unsigned int)i < kMaxFamilies && families[i] == family;
    if (found)
        families[i] = nullptr;
    genl_unlock();
    if (!found)
        return -ENOENT;
    ctrl_notify(family, CTRL_CMD_DELFAMILY);
    return 0;
}

// Starts a message of the family and returns the address just after the generic header, where the
// family's own header of hdrsize bytes begins. That space is already counted in the message
// length, so attributes put next land behind it. Returns null when the buffer lacks room.
void *genlmsg_put(sk_buff *skb, u32 portid, u32 seq, const genl_family *family, int flags, u8 cmd)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, family->id, (int)(GENL_HDRLEN + family->hdrsize), flags);
    if (!nlh)
        return nullptr;
    genlmsghdr *h = (genlmsghdr *)nlmsg_data(nlh);
    h->cmd = cmd;
    h->version = (u8)family->version;
    h->reserved = 0;
    return (u8 *)h + GENL_HDRLEN;
}

// Takes over the buffer, even when there is no socket yet. A positive result from the send is
// turned into 0, so callers need only test for nonzero.
int genlmsg_unicast(sk_buff *skb, u32 portid)
{
    if (!genl_sock) {
        kfree_skb(skb);
        return -ECONNREFUSED;
    }
    *NETLINK_CB(skb) = {};
    NETLINK_CB(skb)->sk = genl_sock;
    int r = netlink_unicast(genl_sock, skb, portid, 1);
    return r < 0 ? r : 0;
}

// The group is the family's own index, counted from 0, not the number on the socket. The buffer is
// consumed on the error path as well.
int genlmsg_multicast(const genl_family *family, sk_buff *skb, u32 portid, unsigned int group)
{
    if (!genl_sock || group >= family->n_mcgrps) {
        kfree_skb(skb);
        return -EINVAL;
    }
    // Turns the index into the socket's number: index 1 of a family whose offset is 17 is sent to
    // group 18. The range test above must come first, or the message could reach another family's
    // group.
    group += family->mcgrp_offset;
    *NETLINK_CB(skb) = {};
    NETLINK_CB(skb)->sk = genl_sock;
    NETLINK_CB(skb)->dst_group = group;
    return netlink_broadcast(genl_sock, skb, portid, group, GFP_KERNEL);
}

bool genl_has_listeners(const genl_family *family, unsigned int group)
{
    return genl_sock && group < family->n_mcgrps && netlink_has_listeners(genl_sock, family->mcgrp_offset + group);
}

namespace {

// Appends one complete description of a family, or nothing: any attribute that does not fit
// cancels the message back to its start. ctrl_dumpfamily relies on this, since the messages
// already in the batch must stay whole.
int put_family(sk_buff *skb, const genl_family *f, u32 portid, u32 seq, int flags, u8 cmd)
{
    // Remembered before the header is written, because genlmsg_put returns the payload address and
    // both finishing and cancelling need the netlink header.
    u8 *start = skb->tail;
    void *hdr = genlmsg_put(skb, portid, seq, genl_family_find_byid(GENL_ID_CTRL), flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    nlmsghdr *nlh = (nlmsghdr *)start;
    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, f->name) || nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)f->id) ||
        nla_put_u32(skb, CTRL_ATTR_VERSION, f->version) || nla_put_u32(skb, CTRL_ATTR_HDRSIZE, f->hdrsize) ||
        nla_put_u32(skb, CTRL_ATTR_MAXATTR, f->maxattr))
        goto fail;
    if (f->n_ops) {
        nlattr *ops = nla_nest_start(skb, CTRL_ATTR_OPS);
        if (!ops)
            goto fail;
        for (unsigned int i = 0; i < f->n_ops; i++) {
            // Entries in the list are numbered from 1 by their nest type; the command number
            // itself travels inside as CTRL_ATTR_OP_ID.
            nlattr *op = nla_nest_start(skb, (int)i + 1);
            u32 opflags = f->ops[i].flags & GENL_ADMIN_PERM;
            if (f->ops[i].doit)
                opflags |= 0x02; // can do
            if (f->ops[i].dumpit)
                opflags |= 0x04; // can dump
            if (f->ops[i].policy)
                opflags |= 0x08;
            if (!op || nla_put_u32(skb, CTRL_ATTR_OP_ID, f->ops[i].cmd) || nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, opflags))
                goto fail;
            nla_nest_end(skb, op);
        }
        nla_nest_end(skb, ops);
    }
    if (f->n_mcgrps) {
        nlattr *grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
        if (!grps)
            goto fail;
        for (unsigned int i = 0; i < f->n_mcgrps; i++) {
            nlattr *g = nla_nest_start(skb, (int)i + 1);
            // Reports the absolute group number, which is what a listener joins: with an offset of
            // 17 the first two groups are shown as 17 and 18.
            if (!g || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, f->mcgrp_offset + i) ||
                nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, f->mcgrps[i].name))
                goto fail;
            nla_nest_end(skb, g);
        }
        nla_nest_end(skb, grps);
    }
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Indexed by attribute type: entry 0 is unused, then the id, then the name. The name's limit
// leaves room for the terminator in the GENL_NAMSIZ buffer of ctrl_getfamily.
const nla_policy ctrl_policy_family[CTRL_ATTR_FAMILY_NAME + 1] = {
    {},
    {NLA_U16, 0, 0, {}},
    {NLA_NUL_STRING, 0, GENL_NAMSIZ - 1, {}},
};

// Looks a family up by id, by name or by both and answers the sender with one message. Neither
// attribute gives -EINVAL, an unknown family -ENOENT.
int ctrl_getfamily(sk_buff *skb, genl_info *info)
{
    const genl_family *f = nullptr;
    if (info->attrs[CTRL_ATTR_FAMILY_ID])
        f = genl_family_find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
    if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
        char name[GENL_NAMSIZ];
        nla_strscpy(name, info->attrs[CTRL_ATTR_FAMILY_NAME], sizeof name);
        const genl_family *byname = genl_family_find_byname(name);
        // An id that resolves must agree with the name. This also refuses a valid id sent with an
        // unknown name, since byname is then null.
        if (f && f != byname)
            return -EINVAL;
        f = byname;
    } else if (!info->attrs[CTRL_ATTR_FAMILY_ID]) {
        return -EINVAL;
    }
    if (!f)
        return -ENOENT;
    sk_buff *msg = nlmsg_new(1024, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    if (put_family(msg, f, info->snd_portid, info->snd_seq, 0, CTRL_CMD_NEWFAMILY)) {
        kfree_skb(msg);
        return -EMSGSIZE;
    }
    *NETLINK_CB(msg) = {};
    NETLINK_CB(msg)->sk = genl_sock;
    int r = netlink_unicast(genl_sock, msg, info->snd_portid, 1);
    return r < 0 ? r : 0;
}

// What a batch of a dump returns when it stops for want of room: its
// bytes, or -EMSGSIZE when not even one message fitted.
int batch_full(const sk_buff *skb) { return skb->len ? (int)skb->len : -EMSGSIZE; }

// Puts one message for each occupied slot and returns 0 after the last slot, even if this batch
// holds messages.
int ctrl_dumpfamily(sk_buff *skb, netlink_callback *cb)
{
    const genl_info *info = genl_info_dump(cb);
    for (long i = cb->args[0]; i < (long)kMaxFamilies; i++) {
        const genl_family *f = families[i];
        if (f && put_family(skb, f, info->snd_portid, info->snd_seq, NLM_F_MULTI, CTRL_CMD_NEWFAMILY)) {
            // The slot that did not fit is saved, not the one after it, so the next batch begins
            // by trying that family again.
            cb->args[0] = i;
            return batch_full(skb);
        }
    }
    cb->args[0] = kMaxFamilies;
    return 0;
}

// ---- the policy dump ----

// The policies a dump reports, numbered in the order they are met: each
// command's, then the tables nested in them.
struct policy_table {
    static constexpr unsigned int kMax = 32;
    struct {
        const nla_policy *policy;
        unsigned int maxtype;
    } list[kMax];
    unsigned int n = 0;

    // The position in the list is the policy number sent to user space, so entries must not be
    // moved once a dump has begun. Returns -1 for a table that was not added.
    int index_of(const nla_policy *p) const
    {
        for (unsigned int i = 0; i < n; i++)
            if (list[i].policy == p)
                return (int)i;
        return -1;
    }
    // Collects a table and, depth first, the tables nested in it. A null or already listed table
    // counts as success; a 33rd distinct table gives -ENOBUFS.
    int add(const nla_policy *p, unsigned int maxtype)
    {
        if (!p || index_of(p) >= 0)
            return 0;
        if (n == kMax)
            return -ENOBUFS;
        // Listed before its entries are followed, so a policy that nests itself, directly or
        // through others, is found by index_of and the recursion ends.
        list[n++] = {p, maxtype};
        for (unsigned int t = 0; t <= maxtype; t++) {
            const nla_policy &e = p[t];
            if ((e.type == NLA_NESTED || e.type == NLA_NESTED_ARRAY) && e.nested_policy && e.len) {
                int err = add(e.nested_policy, e.len);
                if (err)
                    return err;
            }
        }
        return 0;
    }
};

// The policy a command checks its attributes with: its own, else the
// family's.
const nla_policy *op_policy(const genl_family *f, const genl_ops *op, unsigned int *maxtype)
{
    if (op->policy) {
        *maxtype = op->maxattr;
        return op->policy;
    }
    *maxtype = f->maxattr;
    return f->policy;
}

int put_u64_attr(sk_buff *skb, int type, u64 v) { return nla_put_u64_64bit(skb, type, v, NL_POLICY_TYPE_ATTR_PAD); }

// One policy entry as attributes: its kind, then its bounds, lengths,
// masks or inner policy. -ENODATA for an entry not to report (no kind, or
// always refused); -EMSGSIZE when the message is full.
int put_policy_entry(sk_buff *skb, const policy_table &tbl, const nla_policy *pt)
{
    u32 kind;
    switch (pt->type) {
    case NLA_FLAG:
        kind = NL_ATTR_TYPE_FLAG;
        break;
    case NLA_U8:
        kind = NL_ATTR_TYPE_U8;
        break;
    case NLA_U16:
        kind = NL_ATTR_TYPE_U16;
        break;
    case NLA_U32:
        kind = NL_ATTR_TYPE_U32;
        break;
    case NLA_U64:
    case NLA_MSECS:
        kind = NL_ATTR_TYPE_U64;
        break;
    case NLA_S8:
        kind = NL_ATTR_TYPE_S8;
        break;
    case NLA_S16:
        kind = NL_ATTR_TYPE_S16;
        break;
    case NLA_S32:
        kind = NL_ATTR_TYPE_S32;
        break;
    case NLA_S64:
        kind = NL_ATTR_TYPE_S64;
        break;
    case NLA_STRING:
        kind = NL_ATTR_TYPE_STRING;
        break;
    case NLA_NUL_STRING:
        kind = NL_ATTR_TYPE_NUL_STRING;
        break;
    case NLA_BINARY:
        kind = NL_ATTR_TYPE_BINARY;
        break;
    case NLA_NESTED:
        kind = NL_ATTR_TYPE_NESTED;
        break;
    case NLA_NESTED_ARRAY:
        kind = NL_ATTR_TYPE_NESTED_ARRAY;
        break;
    case NLA_BITFIELD32:
        kind = NL_ATTR_TYPE_BITFIELD32;
        break;
    default:
        return -ENODATA; // unspecified and refused entries
    }
    // The kind is written only once the entry is known to be reportable. After either error the
    // caller cancels the whole message, so nothing half written has to be undone here.
    if (nla_put_u32(skb, NL_POLICY_TYPE_ATTR_TYPE, kind))
        return -EMSGSIZE;
    int err = 0;
    switch (pt->type) {
    case NLA_U8:
    case NLA_U16:
    case NLA_U32:
    case NLA_U64:
    case NLA_MSECS:
        if (pt->validation_type == NLA_VALIDATE_MASK) {
            err = put_u64_attr(skb, NL_POLICY_TYPE_ATTR_MASK, pt->mask);
        } else {
            netlink_range_validation r;
            nla_policy_unsigned_bounds(pt, &r);
            // The || makes err 0 or 1 rather than an error code; the return at the end turns any
            // nonzero value into -EMSGSIZE.
            err = put_u64_attr(skb, NL_POLICY_TYPE_ATTR_MIN_VALUE_U, r.min) ||
                  put_u64_attr(skb, NL_POLICY_TYPE_ATTR_MAX_VALUE_U, r.max);
        }
        break;
    case NLA_S8:
    case NLA_S16:
    case NLA_S32:
    case NLA_S64: {
        netlink_range_validation_signed r;
        nla_policy_signed_bounds(pt, &r);
        err = nla_put_s64(skb, NL_POLICY_TYPE_ATTR_MIN_VALUE_S, r.min, NL_POLICY_TYPE_ATTR_PAD) ||
              nla_put_s64(skb, NL_POLICY_TYPE_ATTR_MAX_VALUE_S, r.max, NL_POLICY_TYPE_ATTR_PAD);
        break;
    }
    case NLA_STRING:
    case NLA_NUL_STRING:
    case NLA_BINARY:
        if (pt->validation_type == NLA_VALIDATE_RANGE || pt->validation_type == NLA_VALIDATE_RANGE_WARN_TOO_LONG ||
            pt->validation_type == NLA_VALIDATE_MIN || pt->validation_type == NLA_VALIDATE_MAX ||
            pt->validation_type == NLA_VALIDATE_RANGE_PTR) {
            netlink_range_validation r;
            nla_policy_unsigned_bounds(pt, &r);
            // A minimum of 0 restricts nothing and is left out, as is a maximum of 0xffff or more
            // below. A range of 4 to 16 sends both attributes, a range of 0 to 16 only the
            // maximum.
            if (r.min)
                err = nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MIN_LENGTH, (u32)r.min);
            if (!err && r.max < 0xffff)
                err = nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MAX_LENGTH, (u32)r.max);
        } else if (pt->len) {
            // Without a range check, len is itself the longest length accepted, and 0 means no
            // limit to report.
            err = nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MAX_LENGTH, pt->len);
        }
        break;
    case NLA_NESTED:
    case NLA_NESTED_ARRAY:
        // This is the same test by which policy_table::add follows nested tables, so the index is
        // known. Changing one without the other could send the -1 of index_of as a policy number.
        if (pt->nested_policy && pt->len)
            err = nla_put_u32(skb, NL_POLICY_TYPE_ATTR_POLICY_IDX, (u32)tbl.index_of(pt->nested_policy)) ||
                  nla_put_u32(skb, NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE, pt->len);
        break;
    case NLA_BITFIELD32:
        err = nla_put_u32(skb, NL_POLICY_TYPE_ATTR_BITFIELD32_MASK, pt->bitfield32_valid);
        break;
    default:
        break;
    }
    return err ? -EMSGSIZE : 0;
}

// One reply of the dump begun in the batch: the controller's header and
// the family id; null when it does not fit.
nlmsghdr *policy_msg(sk_buff *skb, const genl_info *info, const genl_family *f)
{
    // Taken before the header is put, so that the callers can cancel or finish the message through
    // the returned pointer.
    nlmsghdr *nlh = (nlmsghdr *)skb->tail;
    if (!genlmsg_put(skb, info->snd_portid, info->snd_seq, genl_family_find_byid(GENL_ID_CTRL), NLM_F_MULTI,
                     CTRL_CMD_GETPOLICY))
        return nullptr;
    if (nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)f->id)) {
        nlmsg_cancel(skb, nlh);
        return nullptr;
    }
    return nlh;
}

// The command's policy indexes, for requests and for dumps as it takes
// them: 0, or -EMSGSIZE when the batch is full.
int put_op_policy(sk_buff *skb, const genl_info *info, const genl_family *f, const genl_ops *op,
                  const policy_table &tbl)
{
    unsigned int maxtype;
    // A command with neither its own policy nor a family one has nothing to report and is passed
    // over without a message.
    const nla_policy *p = op_policy(f, op, &maxtype);
    if (!p)
        return 0;
    nlmsghdr *nlh = policy_msg(skb, info, f);
    if (!nlh)
        return -EMSGSIZE;
    nlattr *all = nla_nest_start(skb, CTRL_ATTR_OP_POLICY);
    // The inner nest's type is the command number. Each nest is opened only if the one around it
    // was, so testing the innermost pointer covers both.
    nlattr *one = all ? nla_nest_start(skb, op->cmd) : nullptr;
    u32 idx = (u32)tbl.index_of(p);
    if (!one || (op->doit && nla_put_u32(skb, CTRL_ATTR_POLICY_DO, idx)) ||
        (op->dumpit && nla_put_u32(skb, CTRL_ATTR_POLICY_DUMP, idx))) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, one);
    nla_nest_end(skb, all);
    nlmsg_end(skb, nlh);
    return 0;
}

// One attribute of one policy: 0 when reported, -ENODATA when not to be,
// -EMSGSIZE when the batch is full.
int put_policy_attr(sk_buff *skb, const genl_info *info, const genl_family *f, const policy_table &tbl,
                    unsigned int i, unsigned int t)
{
    nlmsghdr *nlh = policy_msg(skb, info, f);
    if (!nlh)
        return -EMSGSIZE;
    // Three nests carry the position: the policy list, then the policy's index, then the attribute
    // type. Attribute 3 of policy 1 is sent as CTRL_ATTR_POLICY { 1 { 3 { ... } } }.
    nlattr *pol = nla_nest_start(skb, CTRL_ATTR_POLICY);
    nlattr *idx = pol ? nla_nest_start(skb, (int)i) : nullptr;
    nlattr *attr = idx ? nla_nest_start(skb, (int)t) : nullptr;
    int r = attr ? put_policy_entry(skb, tbl, &tbl.list[i].policy[t]) : -EMSGSIZE;
    // An entry that is not to be reported also lands here, after the header and nests were
    // written, so the message is cancelled for -ENODATA just as for a full batch.
    if (r) {
        nlmsg_cancel(skb, nlh);
        return r;
    }
    nla_nest_end(skb, attr);
    nla_nest_end(skb, idx);
    nla_nest_end(skb, pol);
    nlmsg_end(skb, nlh);
    return 0;
}

// The state of a policy dump between batches.
struct policy_dump {
    const genl_family *f;
    const genl_ops *only; // the one command asked for, or all
    policy_table tbl;
};

// The family by id or name, all its commands or the one CTRL_ATTR_OP
// names, and the policies they check with.
int policy_dump_prepare(genl_dumpit_info *di)
{
    nlattr **tb = di->info.attrs;
    if (!tb || (!tb[CTRL_ATTR_FAMILY_ID] && !tb[CTRL_ATTR_FAMILY_NAME]))
        return -EINVAL;
    const genl_family *f;
    // The id takes precedence: when it is present, the name is not looked at.
    if (tb[CTRL_ATTR_FAMILY_ID]) {
        f = genl_family_find_byid(nla_get_u16(tb[CTRL_ATTR_FAMILY_ID]));
    } else {
        char name[GENL_NAMSIZ];
        nla_strscpy(name, tb[CTRL_ATTR_FAMILY_NAME], sizeof name);
        f = genl_family_find_byname(name);
    }
    if (!f)
        return -ENOENT;
    const genl_ops *only = nullptr;
    if (tb[CTRL_ATTR_OP]) {
        u32 cmd = nla_get_u32(tb[CTRL_ATTR_OP]);
        for (unsigned int i = 0; i < f->n_ops; i++)
            if (f->ops[i].cmd == cmd)
                only = &f->ops[i];
        if (!only) {
            NL_SET_BAD_ATTR(di->info.extack, tb[CTRL_ATTR_OP]);
            return -ENOENT;
        }
    }
    // The zeroed allocation is what sets the table's count to 0, as no constructor runs on this
    // memory.
    policy_dump *pd = (policy_dump *)kzalloc(sizeof *pd, GFP_KERNEL);
    if (!pd)
        return -ENOMEM;
    pd->f = f;
    pd->only = only;
    int err = 0;
    for (unsigned int i = 0; i < f->n_ops && !err; i++) {
        // With one command asked for, only its tables are collected, so policy numbers depend on
        // the request and do not carry over from one dump to another.
        if (only && &f->ops[i] != only)
            continue;
        unsigned int maxtype;
        const nla_policy *p = op_policy(f, &f->ops[i], &maxtype);
        err = pd->tbl.add(p, maxtype);
    }
    if (!err && !pd->tbl.n)
        err = -ENODATA; // nothing is checked: nothing to report
    if (err) {
        kfree(pd);
        return err;
    }
    // Handed over only on success. On the error path above, the state has been freed and priv
    // keeps its earlier value, so ctrl_getpolicy_done has no dangling pointer to free.
    di->priv = pd;
    return 0;
}

// CTRL_CMD_GETPOLICY (a dump): first each command's policy indexes, then
// one reply per reported attribute of each policy. args[0] is the phase
// (0 to prepare, 1 commands, 2 policies), args[1] the next command,
// args[2] and args[3] the next policy and attribute.
int ctrl_getpolicy(sk_buff *skb, netlink_callback *cb)
{
    genl_dumpit_info *di = genl_dumpit_info_of(cb);
    if (cb->args[0] == 0) {
        int err = policy_dump_prepare(di);
        if (err)
            return err;
        cb->args[0] = 1;
    }
    policy_dump *pd = (policy_dump *)di->priv;
    const genl_family *f = pd->f;
    if (cb->args[0] == 1) {
        // The counters live in the callback, not in locals, so a full batch returns with them
        // still at the item that did not fit and the next batch repeats it.
        for (; cb->args[1] < (long)f->n_ops; cb->args[1]++) {
            const genl_ops *op = &f->ops[cb->args[1]];
            if (pd->only && op != pd->only)
                continue;
            if (put_op_policy(skb, &di->info, f, op, pd->tbl))
                return batch_full(skb);
        }
        cb->args[0] = 2;
    }
    // The attribute counter goes back to 0 only when moving on to the next policy; a batch resumed
    // in mid-policy goes on from the saved attribute.
    for (; cb->args[2] < (long)pd->tbl.n; cb->args[2]++, cb->args[3] = 0) {
        for (; cb->args[3] <= (long)pd->tbl.list[cb->args[2]].maxtype; cb->args[3]++) {
            int r = put_policy_attr(skb, &di->info, f, pd->tbl, (unsigned int)cb->args[2], (unsigned int)cb->args[3]);
            // Only a full batch stops the loop. -ENODATA means that the entry is skipped, and the
            // walk goes on to the next attribute.
            if (r == -EMSGSIZE)
                return batch_full(skb);
        }
    }
    return 0;
}

int ctrl_getpolicy_done(netlink_callback *cb)
{
    genl_dumpit_info *di = genl_dumpit_info_of(cb);
    kfree(di->priv);
    di->priv = nullptr;
    return 0;
}

// Indexed by attribute type, so the run of empty entries is needed to put the last one at
// CTRL_ATTR_OP.
const nla_policy ctrl_policy_policy[CTRL_ATTR_OP + 1] = {
    {},
    {NLA_U16, 0, 0, {}},
    {NLA_NUL_STRING, 0, GENL_NAMSIZ - 1, {}},
    {}, {}, {}, {}, {}, {}, {},
    {NLA_U32, 0, 0, {}},
};

// The family lookup answers both single requests and dumps. The policy command has only a dump, so
// a request for it without the dump flags gets -EOPNOTSUPP.
const genl_ops ctrl_ops[] = {
    {ctrl_getfamily, nullptr, ctrl_dumpfamily, nullptr, ctrl_policy_family, CTRL_ATTR_FAMILY_NAME, CTRL_CMD_GETFAMILY,
     0, 0, 0},
    {nullptr, nullptr, ctrl_getpolicy, ctrl_getpolicy_done, ctrl_policy_policy, CTRL_ATTR_OP, CTRL_CMD_GETPOLICY, 0, 0,
     0},
};
const genl_multicast_group ctrl_groups[] = {{"notify", 0}};

genl_family genl_ctrl = {
    GENL_ID_CTRL, 0, "nlctrl", 2, CTRL_ATTR_MCAST_GROUPS, 0, 1, 0, 2, 0, 1, nullptr, nullptr, nullptr,
    ctrl_ops, nullptr, ctrl_groups, nullptr,
};

// A dump's callbacks around the command's: each batch sees its own
// extended-ack record; done frees what the request left.
int genl_start(netlink_callback *cb)
{
    genl_dumpit_info *di = genl_dumpit_info_of(cb);
    di->info.extack = cb->extack;
    return di->op->start ? di->op->start(cb) : 0;
}

int genl_dumpit(sk_buff *skb, netlink_callback *cb)
{
    genl_dumpit_info *di = genl_dumpit_info_of(cb);
    di->info.extack = cb->extack;
    return di->op->dumpit(skb, cb);
}

int genl_done(netlink_callback *cb)
{
    genl_dumpit_info *di = genl_dumpit_info_of(cb);
    // The command's own callback goes first, because it still reads the record that is freed
    // below.
    int r = di->op->done ? di->op->done(cb) : 0;
    kfree(di->info.attrs);
    kfree(di);
    return r;
}

// Starts the dump of a command: its callbacks run under the generic lock
// unless the family takes parallel requests. Takes attrs.
int genl_start_dump(sk_buff *skb, nlmsghdr *nlh, const genl_family *f, const genl_ops *op, nlattr **attrs,
                    netlink_ext_ack *extack)
{
    genl_dumpit_info *di = (genl_dumpit_info *)kzalloc(sizeof *di, GFP_KERNEL);
    if (!di) {
        kfree(attrs);
        return -ENOMEM;
    }
    di->family = f;
    di->op = op;
    // The request's message and parsed attributes are carried into every batch. extack is replaced
    // before each callback, as the one passed here belongs to the receive call.
    di->info = {nlh->nlmsg_seq, NETLINK_CB(skb)->portid, nlh, (genlmsghdr *)nlmsg_data(nlh), attrs, extack, skb};
    netlink_dump_control c = {};
    c.start = genl_start;
    c.dump = genl_dumpit;
    c.done = genl_done;
    c.data = di;
    if (!f->parallel_ops) {
        c.lock = genl_lock;
        c.unlock = genl_unlock;
    }
    // The receive path holds the generic lock; the dump takes it itself.
    genl_unlock();
    int err = netlink_dump_start(genl_sock, skb, nlh, &c);
    genl_lock();
    // Started, the dump's done callback frees the record; else it is ours.
    if (err != -EINTR) {
        kfree(attrs);
        kfree(di);
    }
    return err;
}

// Handles one request under the generic lock: finds the family by message type and the command by
// the generic header, checks permission, parses the attributes, then runs doit or starts a dump.
// The return value is the error for the acknowledgement.
int genl_rcv_msg(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    const genl_family *f = genl_family_find_byid(nlh->nlmsg_type);
    if (!f)
        return -ENOENT;
    unsigned int hdrlen = GENL_HDRLEN + f->hdrsize;
    // Must precede any read of the generic header, and keeps the attribute length computed below
    // from going negative. A family with a 4-byte header needs 16 + 4 + 4 = 24 bytes; a 32-byte
    // message then leaves 8 for attributes.
    if (nlh->nlmsg_len < (unsigned int)NLMSG_HDRLEN + hdrlen) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        return -EINVAL;
    }
    genlmsghdr *gh = (genlmsghdr *)nlmsg_data(nlh);
    const genl_ops *op = nullptr;
    for (unsigned int i = 0; i < f->n_ops; i++)
        if (f->ops[i].cmd == gh->cmd)
            op = &f->ops[i];
    if (!op)
        return -EOPNOTSUPP;
    if ((op->flags & GENL_ADMIN_PERM) && !NETLINK_CB(skb)->sender_net_admin)
        return -EPERM;
    // NLM_F_DUMP is made of two bits and both must be set; a request with just one of them is
    // treated as a single request.
    bool dump = (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    if (dump ? !op->dumpit : !op->doit)
        return -EOPNOTSUPP;
    unsigned int maxattr = op->policy ? op->maxattr : f->maxattr;
    const nla_policy *policy = op->policy ? op->policy : f->policy;
    nlattr **attrs = nullptr;
    if (maxattr) {
        // Indexed by attribute type from 0 to maxattr, hence the extra slot. With maxattr 0
        // nothing is allocated, and the handler sees a null attrs.
        attrs = (nlattr **)kcalloc(maxattr + 1, sizeof *attrs, GFP_KERNEL);
        if (!attrs)
            return -ENOMEM;
        int err = __nla_parse(attrs, (int)maxattr, (const nlattr *)((u8 *)gh + hdrlen),
                              (int)(nlh->nlmsg_len - NLMSG_HDRLEN - hdrlen), policy, NLV_LIBERAL, extack);
        if (err && !dump) {
            kfree(attrs);
            return err;
        }
    }
    if (dump)
        return genl_start_dump(skb, nlh, f, op, attrs, extack);
    genl_info info = {nlh->nlmsg_seq, NETLINK_CB(skb)->portid, nlh, gh, attrs, extack, skb};
    int err;
    // A failing pre_doit skips both doit and post_doit, so it must itself undo what it did. Once
    // it succeeds, post_doit runs whatever doit returns.
    if (f->pre_doit && (err = f->pre_doit(op, skb, &info)) != 0)
        goto out;
    err = op->doit(skb, &info);
    if (f->post_doit)
        f->post_doit(op, skb, &info);
out:
    kfree(attrs);
    return err;
}

// genl_start_dump drops this lock for a while and takes it again before returning, which keeps the
// unlock here balanced.
void genl_rcv(sk_buff *skb)
{
    genl_lock();
    netlink_rcv_skb(skb, genl_rcv_msg);
    genl_unlock();
}

} // namespace

int genl_init()
{
    netlink_kernel_cfg cfg = {kLastGroup, NL_CFG_F_NONROOT_RECV, genl_rcv};
    // The socket comes before the controller's registration; either failing halts the system,
    // since no family could be reached.
    genl_sock = netlink_kernel_create(&init_net, NETLINK_GENERIC, &cfg);
    if (!genl_sock || genl_register_family(&genl_ctrl)) {
        printk(KERN_EMERG "GENL: Cannot initialize generic netlink\n");
        __builtin_trap();
    }
    return 0;
}
