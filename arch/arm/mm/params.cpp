// The boot parameters of the memory allocators, bound to their handlers.
#include <kavro/dma-mapping.h>
#include <kavro/init.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/percpu.h>
#include <kavro/slab.h>

namespace {

// Adapts the allocators' option parsers to the boot-parameter tables. Where the parser's result is
// a success flag, nonzero becomes 0 and zero becomes -22 (-EINVAL).
int p_memblock(char *arg) { return early_memblock(arg) ? 0 : -22; }
int p_movablecore(char *arg) { return cmdline_parse_movablecore(arg) ? 0 : -22; }
int p_kernelcore(char *arg) { return cmdline_parse_kernelcore(arg) ? 0 : -22; }
// This parser's int result already is the status, so it passes through unchanged; testing it like
// its neighbours would turn a 0 into -22.
int p_percpu_alloc(char *arg) { return percpu_alloc_setup(arg); }
int p_swiotlb(char *arg) { return setup_io_tlb_npages(arg) ? 0 : -22; }
int p_slab_nomerge(char *arg) { return setup_slab_nomerge(arg); }
int p_slab_merge(char *arg) { return setup_slab_merge(arg); }
int p_slub_min_order(char *arg) { return setup_slub_min_order(arg); }
int p_slub_max_order(char *arg) { return setup_slub_max_order(arg); }
int p_slub_min_objects(char *arg) { return setup_slub_min_objects(arg); }

} // namespace

early_param("memblock", p_memblock);
early_param("movablecore", p_movablecore);
early_param("kernelcore", p_kernelcore);
early_param("percpu_alloc", p_percpu_alloc);
early_param("swiotlb", p_swiotlb);
// The slab_ and slub_ spellings share one handler, but each registration needs its own unique
// identifier as second argument. The final 0 marks the entry as not early.
__setup_param("slab_nomerge", slab_nomerge_p, p_slab_nomerge, 0);
__setup_param("slub_nomerge", slub_nomerge_p, p_slab_nomerge, 0);
__setup_param("slab_merge", slab_merge_p, p_slab_merge, 0);
__setup_param("slub_merge", slub_merge_p, p_slab_merge, 0);
// The trailing = belongs to the matched text, so slub_min_order=2 hands the handler just "2".
__setup("slub_min_order=", p_slub_min_order);
__setup("slub_max_order=", p_slub_max_order);
__setup("slub_min_objects=", p_slub_min_objects);
