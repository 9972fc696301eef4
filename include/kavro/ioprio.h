// I/O priorities of tasks (ioprio_set, ioprio_get): a class and a level
// 0..7 (0 the highest) in one value, class << 13 | level. A task that set
// none reads as class NONE (0) and ranks at the best-effort level its nice
// value gives. The
// value is kept per task and inherited by children; the rules are plain
// functions, tested on the host.
#pragma once

#include <kavro/types.h>

#define IOPRIO_CLASS_SHIFT 13
#define IOPRIO_PRIO_MASK ((1u << IOPRIO_CLASS_SHIFT) - 1)
#define IOPRIO_PRIO_CLASS(v) (((unsigned int)(v)) >> IOPRIO_CLASS_SHIFT)
#define IOPRIO_PRIO_DATA(v) (((unsigned int)(v)) & IOPRIO_PRIO_MASK)
#define IOPRIO_PRIO_VALUE(c, d) (((unsigned int)(c) << IOPRIO_CLASS_SHIFT) | (unsigned int)(d))

enum { IOPRIO_CLASS_NONE, IOPRIO_CLASS_RT, IOPRIO_CLASS_BE, IOPRIO_CLASS_IDLE };
enum { IOPRIO_WHO_PROCESS = 1, IOPRIO_WHO_PGRP, IOPRIO_WHO_USER };
#define IOPRIO_NR_LEVELS 8

// Whether `v` is a value ioprio_set takes: a known class, a level 0..7 for
// the real-time and best-effort classes, none for the class NONE (the
// idle class has one level; its data is not looked at).
static inline bool ioprio_valid(unsigned long v)
{
    if (v >> 16)
        return false;
    unsigned int c = IOPRIO_PRIO_CLASS(v), d = IOPRIO_PRIO_DATA(v);
    switch (c) {
    case IOPRIO_CLASS_RT:
    case IOPRIO_CLASS_BE:
        return d < IOPRIO_NR_LEVELS;
    case IOPRIO_CLASS_IDLE:
        return true;
    case IOPRIO_CLASS_NONE:
        return d == 0;
    default:
        return false;
    }
}

// The right a value needs beyond owning the task: the real-time class
// needs CAP_SYS_ADMIN; the others need none.
static inline bool ioprio_needs_admin(unsigned int v) { return IOPRIO_PRIO_CLASS(v) == IOPRIO_CLASS_RT; }

// The best-effort level of a nice value: (nice + 20) / 5, 0 for -20 to
// 7 for 19.
static inline unsigned int ioprio_level_of_nice(int nice) { return (unsigned int)(nice + 20) / 5; }

// The rank of a task's value among those ioprio_get compares: the derived
// best-effort one while it set none.
static inline unsigned int ioprio_effective(unsigned int v, int nice)
{
    return IOPRIO_PRIO_CLASS(v) == IOPRIO_CLASS_NONE ? IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, ioprio_level_of_nice(nice))
                                                     : v;
}

// Whether `a` is a higher priority than `b` (a better class, or the same
// class at a lower level): ioprio_get answers the highest of the tasks
// it names.
static inline bool ioprio_higher(unsigned int a, unsigned int b)
{
    // The classes from the highest: RT (1), BE (2), IDLE (3); NONE has
    // been made effective before.
    unsigned int ca = IOPRIO_PRIO_CLASS(a), cb = IOPRIO_PRIO_CLASS(b);
    if (ca != cb)
        return ca < cb;
    return IOPRIO_PRIO_DATA(a) < IOPRIO_PRIO_DATA(b);
}
