// The callback list of RCU and its variants.
#pragma once

#include <kavro/types.h>

// The per-CPU callback list: one singly linked list cut by four tail
// pointers into DONE, WAIT, NEXT_READY and NEXT. Segment i runs from the
// end of segment i-1 to tails[i]; a segment after DONE becomes ready when
// the grace-period sequence reaches its gp_seq.
enum { RCU_DONE_TAIL, RCU_WAIT_TAIL, RCU_NEXT_READY_TAIL, RCU_NEXT_TAIL, RCU_CBLIST_NSEGS };

struct rcu_segcblist {
    rcu_head *head;
    rcu_head **tails[RCU_CBLIST_NSEGS];
    unsigned long gp_seq[RCU_CBLIST_NSEGS];
    long len;
};
