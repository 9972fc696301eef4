// Mount propagation: peer groups (shared mounts that pass mount and
// unmount events to each other), slaves (mounts that receive the events of
// a peer group without sending their own back), private and unbindable
// mounts. The callers hold the tree's lock (namespace_sem).
#include <kavro/errno.h>
#include <kavro/idr.h>
#include <kavro/mount.h>
#include <kavro/slab.h>
#include <uapi/kavro/mount.h>

namespace {

// Peer group ids, from 1.
DEFINE_IDA(mnt_group_ida);

bool is_shared(const mount *m) { return m->mnt.mnt_flags & MNT_SHARED; }

mount *next_peer(const mount *m) { return list_entry(m->mnt_share.next, mount, mnt_share); }

bool has_peers(const mount *m) { return !list_empty(&m->mnt_share); }

int alloc_group_id(mount *m)
{
    int id = ida_alloc_min(&mnt_group_ida, 1, GFP_KERNEL);
    if (id < 0)
        return id;
    m->mnt_group_id = id;
    m->mnt.mnt_flags |= MNT_SHARED;
    return 0;
}

void set_master(mount *m, mount *master)
{
    if (m->mnt_master)
        list_del_init(&m->mnt_slave);
    m->mnt_master = master;
    if (master)
        list_add_tail(&m->mnt_slave, &master->mnt_slave_list);
}

// m leaves its peer group; the id goes with the group's last member. Its
// slaves stay slaves of the group through a remaining peer, else they
// move to m's master (or become private when there is none).
void leave_group(mount *m)
{
    mount *peer = has_peers(m) ? next_peer(m) : nullptr;
    mount *heir = peer ? peer : m->mnt_master;
    while (!list_empty(&m->mnt_slave_list)) {
        mount *s = list_first_entry(&m->mnt_slave_list, mount, mnt_slave);
        set_master(s, heir);
    }
    if (is_shared(m)) {
        if (!peer)
            ida_free(&mnt_group_ida, (unsigned int)m->mnt_group_id);
        list_del_init(&m->mnt_share);
        m->mnt_group_id = 0;
        m->mnt.mnt_flags &= ~MNT_SHARED;
    }
}

} // namespace

extern "C" {

int change_mnt_propagation(mount *m, unsigned long type)
{
    switch (type) {
    case MS_SHARED:
        m->mnt.mnt_flags &= ~MNT_UNBINDABLE;
        return is_shared(m) ? 0 : alloc_group_id(m);
    case MS_SLAVE: {
        // The new master: a former peer, else the master it had.
        mount *master = has_peers(m) ? next_peer(m) : m->mnt_master;
        leave_group(m);
        set_master(m, master);
        m->mnt.mnt_flags &= ~MNT_UNBINDABLE;
        return 0;
    }
    case MS_PRIVATE:
    case MS_UNBINDABLE:
        leave_group(m);
        set_master(m, nullptr);
        if (type == MS_UNBINDABLE)
            m->mnt.mnt_flags |= MNT_UNBINDABLE;
        else
            m->mnt.mnt_flags &= ~MNT_UNBINDABLE;
        return 0;
    }
    return -EINVAL;
}

int invent_group_ids(mount *m)
{
    if (!is_shared(m)) {
        int err = alloc_group_id(m);
        if (err)
            return err;
    }
    mount *c;
    list_for_each_entry(c, &m->mnt_mounts, mnt_child) {
        int err = invent_group_ids(c);
        if (err)
            return err;
    }
    return 0;
}

int mnt_master_group(const mount *m) { return m->mnt_master ? m->mnt_master->mnt_group_id : 0; }

int mnt_dominating_group(const mount *m, const mnt_namespace *ns)
{
    for (const mount *x = m->mnt_master; x; x = x->mnt_master) {
        const mount *p = x;
        do {
            if (p->mnt_ns == ns && is_subdir(m->mnt.mnt_root, p->mnt.mnt_root))
                return p->mnt_group_id;
            p = next_peer(p);
        } while (p != x);
    }
    return 0;
}

void mnt_copy_propagation(mount *copy, const mount *src, bool as_slave)
{
    if (as_slave) {
        // A slave of src's group; src without a group passes on its own
        // master, if any.
        set_master(copy, is_shared(src) ? (mount *)src : src->mnt_master);
        return;
    }
    if (is_shared(src)) {
        list_add(&copy->mnt_share, (list_head *)&src->mnt_share);
        copy->mnt_group_id = src->mnt_group_id;
        copy->mnt.mnt_flags |= MNT_SHARED;
    }
    // Peers receive from the same master.
    set_master(copy, src->mnt_master);
}

bool mnt_receives_from(const mount *m, const mount *group)
{
    if (!is_shared(group))
        return false;
    for (const mount *x = m; x; x = x->mnt_master)
        if (is_shared(x) && x->mnt_group_id == group->mnt_group_id)
            return true;
    return false;
}

void mnt_release_group(mount *m) { leave_group(m); }

void mnt_drop_propagation(mount *m)
{
    leave_group(m);
    set_master(m, nullptr);
}

int propagation_targets(mount *parent, mnt_prop_target *out, int max)
{
    int n = 0;
    auto seen = [&](const mount *d) {
        if (d == parent)
            return true;
        for (int i = 0; i < n; i++)
            if (out[i].dest == d)
                return true;
        return false;
    };
    // A mount that gets a copy brings its peers along (as peers of that
    // copy); its group's slaves are walked later, breadth first, so that
    // every target's source has its copy before the target. Only parent
    // and slaves are queued, each at most once: max + 1 slots.
    mount **queue = (mount **)kmalloc((size_t)(max + 1) * sizeof(mount *), GFP_KERNEL);
    if (!queue)
        return -ENOMEM;
    int head = 0, tail = 0;
    auto add_group = [&](mount *g) {
        if (is_shared(g)) {
            for (mount *q = next_peer(g); q != g; q = next_peer(q)) {
                if (seen(q))
                    continue;
                if (n == max)
                    return false;
                out[n++] = {q, g, false};
            }
        }
        queue[tail++] = g;
        return true;
    };
    int ret = -E2BIG;
    if (!add_group(parent))
        goto out;
    while (head < tail) {
        mount *g = queue[head++];
        mount *p = g;
        do {
            mount *s;
            list_for_each_entry(s, &p->mnt_slave_list, mnt_slave) {
                if (seen(s))
                    continue;
                if (n == max)
                    goto out;
                out[n++] = {s, p, true};
                if (!add_group(s))
                    goto out;
            }
            p = is_shared(p) ? next_peer(p) : p;
        } while (p != g);
    }
    ret = n;
out:
    kfree(queue);
    return ret;
}

mnt_prop_target *propagation_list(mount *parent, int *count)
{
    for (int max = 64;; max *= 2) {
        mnt_prop_target *t = (mnt_prop_target *)kmalloc((size_t)max * sizeof *t, GFP_KERNEL);
        int n = t ? propagation_targets(parent, t, max) : -ENOMEM;
        if (n >= 0) {
            *count = n;
            return t;
        }
        kfree(t);
        if (n != -E2BIG) {
            *count = n;
            return nullptr;
        }
    }
}

} // extern "C"
