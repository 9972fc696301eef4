// The initial credentials: root with every capability.
#include <kavro/cred.h>

extern "C" {

cred init_cred = {1, 0, 0, 0, 0, 0, 0, 0, 0, ~0ull, 0, nullptr, 0, ~0ull, ~0ull, 0, 0, nullptr, nullptr};

namespace {
const cred *override_cred;
}

const cred *current_cred()
{
    const cred *c = __atomic_load_n(&override_cred, __ATOMIC_ACQUIRE);
    return c ? c : &init_cred;
}

void override_creds_all(const cred *c) { __atomic_store_n(&override_cred, c, __ATOMIC_RELEASE); }

bool capable(int cap) { return cap >= 0 && cap < 64 && (current_cred()->cap_effective >> cap) & 1; }

bool in_group_p(kgid_t gid)
{
    const cred *c = current_cred();
    if (c->fsgid == gid)
        return true;
    for (unsigned int i = 0; i < c->ngroups; i++)
        if (c->groups[i] == gid)
            return true;
    return false;
}

} // extern "C"
