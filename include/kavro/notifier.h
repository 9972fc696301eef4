// Notifier chains: a priority-ordered list of callbacks that a subsystem
// calls with an event number and a pointer. A callback returns NOTIFY_DONE
// when the event is not its business, NOTIFY_OK when it saw it, and a value
// with NOTIFY_STOP_MASK when it took the event and no later callback runs.
//
// The chain itself is a plain list; its owner serialises changes and calls
// (the crypto registry keeps its own lock for its chain).
#pragma once

#include <kavro/errno.h>

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

struct notifier_block {
    int (*notifier_call)(notifier_block *nb, unsigned long action, void *data);
    notifier_block *next;
    int priority;
};

// Inserts `n` after the entries of the same or higher priority.
static inline int notifier_chain_register(notifier_block **nl, notifier_block *n)
{
    while (*nl) {
        if (*nl == n)
            return -EEXIST;
        if (n->priority > (*nl)->priority)
            break;
        nl = &(*nl)->next;
    }
    n->next = *nl;
    *nl = n;
    return 0;
}

static inline int notifier_chain_unregister(notifier_block **nl, notifier_block *n)
{
    while (*nl) {
        if (*nl == n) {
            *nl = n->next;
            return 0;
        }
        nl = &(*nl)->next;
    }
    return -ENOENT;
}

// Calls the chain in order until a callback returns a stop value; the
// result is the last callback's return value (NOTIFY_DONE for an empty chain).
static inline int notifier_call_chain(notifier_block *nb, unsigned long val, void *v)
{
    int ret = NOTIFY_DONE;
    while (nb) {
        notifier_block *next = nb->next;
        ret = nb->notifier_call(nb, val, v);
        if (ret & NOTIFY_STOP_MASK)
            break;
        nb = next;
    }
    return ret;
}

// A negative error carried in a callback's result, and back.
static inline int notifier_from_errno(int err)
{
    return err ? (NOTIFY_STOP_MASK | (NOTIFY_OK - err)) : NOTIFY_OK;
}
static inline int notifier_to_errno(int ret)
{
    ret &= ~NOTIFY_STOP_MASK;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}
