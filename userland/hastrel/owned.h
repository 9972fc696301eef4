// An event-loop record (watcher, timer, stream) with a pointer back to the
// object it works for, so that callbacks find their owner even when the
// owner is no plain structure that container_of could walk.
#pragma once

#include <vadudevud/list.h>

namespace hastrel {

template <typename T, typename Owner>
struct owned {
    T v = {};
    Owner *owner = nullptr;

    static Owner *of(T *p) { return container_of(p, owned, v)->owner; }
};

} // namespace hastrel
