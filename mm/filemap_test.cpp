// The page cache and read-ahead on the host: a mapping of a fake file
// whose read operations record which page ranges they were asked for.
#include <gtest/gtest.h>
#include <host_shim.h>

#include <kavro/err.h>
#include <kavro/pagemap.h>
#include <kavro/slab.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_arena.h"

// The address-space code's half of fault-around and unmapping, recorded.
namespace {
std::vector<unsigned long> mapped_addrs;
std::vector<std::pair<loff_t_k, loff_t_k>> unmapped;
} // namespace

extern "C" bool do_set_pte(vm_fault *, page *pg, unsigned long addr)
{
    mapped_addrs.push_back(addr);
    get_page(pg); // the entry's own
    return true;
}

extern "C" void unmap_mapping_range(address_space *, loff_t_k begin, loff_t_k len, int)
{
    unmapped.emplace_back(begin, len);
}

namespace {

using Range = std::pair<unsigned long, unsigned long>; // first page, count

// What the fake file's reads were asked for, batch by batch.
std::vector<Range> reads;
// Pages whose reads fail.
std::vector<unsigned long> bad_pages;

bool is_bad(unsigned long index)
{
    for (unsigned long b : bad_pages)
        if (b == index)
            return true;
    return false;
}

// Page contents: every byte is the page index's low byte plus one.
void fill(page *pg)
{
    memset(page_address(pg), (int)((pg->index + 1) & 0xff), PAGE_SIZE);
    if (!is_bad(pg->index))
        SetPageUptodate(pg);
    unlock_page(pg);
}

int fake_readpage(file *, page *pg)
{
    reads.emplace_back(pg->index, 1);
    fill(pg);
    return 0;
}

void fake_readahead(readahead_control *rac)
{
    reads.emplace_back(readahead_index(rac), readahead_count(rac));
    page *pg;
    while ((pg = readahead_page(rac))) {
        fill(pg);
        put_page(pg);
    }
}

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const address_space_ops_table fake_aops = {
    .readpage = fake_readpage,
    .readahead = fake_readahead,
};

class PageCache : public ::testing::Test {
protected:
    static void SetUpTestSuite() { arena.boot(64 << 20); }
    static void TearDownTestSuite() { arena.shutdown(); }

    void SetUp() override
    {
        reads.clear();
        bad_pages.clear();
        mapped_addrs.clear();
        unmapped.clear();
        bdi_init(&bdi, "fake");
        sb.s_maxbytes = MAX_LFS_FILESIZE;
        sb.s_blocksize = PAGE_SIZE;
        sb.s_time_gran = 1;
        sb.s_time_max = 0x7fffffff;
        sb.s_bdi = &bdi;
        ino = (inode *)kzalloc(sizeof *ino, GFP_KERNEL);
        ino->i_sb = &sb;
        ino->i_mode = S_IFREG | 0644;
        init_rwsem(&ino->i_rwsem);
        address_space_init(&ino->i_data, ino);
        ino->i_mapping = &ino->i_data;
        ino->i_data.a_ops = &fake_aops;
        filp = (file *)kzalloc(sizeof *filp, GFP_KERNEL);
        filp->f_inode = ino;
        filp->f_mapping = ino->i_mapping;
        filp->f_mode = FMODE_READ | FMODE_WRITE;
        filp->f_flags = O_LARGEFILE;
        spin_lock_init(&filp->f_lock);
    }
    void TearDown() override
    {
        truncate_inode_pages_final(&ino->i_data);
        EXPECT_EQ(ino->i_data.nrpages, 0u);
        kfree(filp);
        kfree(ino);
    }

    void open_file(loff_t_k size)
    {
        ino->i_size = size;
        file_ra_state_init(&filp->f_ra, filp->f_mapping);
    }
    // Reads len bytes at pos through the buffered read path.
    std::string read(loff_t_k pos, size_t len, ssize_t_k *ret = nullptr)
    {
        std::string buf(len, '?');
        kvec v = {buf.data(), len};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DEST, &v, 1, len);
        kiocb cb = {filp, pos, 0, 0};
        ssize_t_k n = generic_file_read_iter(&cb, &it);
        if (ret)
            *ret = n;
        buf.resize(n > 0 ? (size_t)n : 0);
        return buf;
    }
    ssize_t_k write(loff_t_k pos, const std::string &data)
    {
        kvec v = {(void *)data.data(), data.size()};
        iov_iter it;
        iov_iter_kvec(&it, ITER_SOURCE, &v, 1, data.size());
        kiocb cb = {filp, pos, 0, 0};
        return generic_file_write_iter(&cb, &it);
    }
    bool cached(unsigned long index)
    {
        page *pg = find_get_page(ino->i_mapping, index);
        if (pg)
            put_page(pg);
        return pg != nullptr;
    }

    static mmtest::Arena arena;
    backing_dev_info bdi;
    super_block sb = {};
    inode *ino = nullptr;
    file *filp = nullptr;
};
mmtest::Arena PageCache::arena;

TEST_F(PageCache, AddFindLockAndDelete)
{
    address_space *m = ino->i_mapping;
    page *pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    ASSERT_EQ(add_to_page_cache_lru(pg, m, 7, GFP_KERNEL), 0);
    EXPECT_TRUE(PageLocked(pg)); // inserted locked
    EXPECT_EQ(page_ref_count(pg), 2); // ours and the mapping's
    EXPECT_EQ(m->nrpages, 1u);
    EXPECT_EQ(pg->mapping, m);
    EXPECT_EQ(pg->index, 7u);
    // An occupied slot.
    page *other = alloc_page(GFP_KERNEL);
    EXPECT_EQ(add_to_page_cache_lru(other, m, 7, GFP_KERNEL), -EEXIST);
    EXPECT_FALSE(PageLocked(other));
    EXPECT_EQ(other->mapping, nullptr);
    EXPECT_EQ(page_ref_count(other), 1);
    put_page(other);
    unlock_page(pg);

    EXPECT_EQ(find_get_page(m, 6), nullptr);
    page *found = find_get_page(m, 7);
    ASSERT_EQ(found, pg);
    EXPECT_EQ(page_ref_count(pg), 3);
    put_page(found);
    found = find_lock_page(m, 7);
    ASSERT_EQ(found, pg);
    EXPECT_TRUE(PageLocked(pg));
    EXPECT_FALSE(trylock_page(pg));
    delete_from_page_cache(pg);
    unlock_page(pg);
    put_page(found);
    EXPECT_EQ(m->nrpages, 0u);
    EXPECT_EQ(pg->mapping, nullptr);
    EXPECT_EQ(find_get_page(m, 7), nullptr);
    EXPECT_EQ(page_ref_count(pg), 1); // only the allocation's now
    put_page(pg);

    // Created on demand, locked, not up to date.
    pg = find_or_create_page(m, 3, GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    EXPECT_TRUE(PageLocked(pg));
    EXPECT_FALSE(PageUptodate(pg));
    unlock_page(pg);
    page *again = find_or_create_page(m, 3, GFP_KERNEL);
    EXPECT_EQ(again, pg);
    EXPECT_EQ(m->nrpages, 1u);
    unlock_page(again);
    put_page(again);
    put_page(pg);
}

TEST_F(PageCache, DeletingAMappedPageIsReportedAsABadPage)
{
    page *pg = pagecache_get_page(ino->i_mapping, 0, FGP_CREAT | FGP_LOCK, GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    pg->_mapcount = 0; // one page-table entry still maps it
    host_printk_clear();
    delete_from_page_cache(pg);
    std::string log = host_printk_output();
    EXPECT_NE(log.find("BUG: Bad page cache in process "), std::string::npos) << log;
    EXPECT_NE(log.find("still mapped when deleted"), std::string::npos) << log;
    EXPECT_EQ(ino->i_data.nrpages, 0u);
    pg->_mapcount = -1;
    unlock_page(pg);
    put_page(pg);
}

TEST_F(PageCache, PagesInRangesAndContiguousRuns)
{
    address_space *m = ino->i_mapping;
    for (unsigned long i : {2ul, 3ul, 4ul, 9ul}) {
        page *pg = pagecache_get_page(m, i, FGP_CREAT, GFP_KERNEL);
        ASSERT_NE(pg, nullptr);
        put_page(pg);
    }
    page *pages[8];
    EXPECT_EQ(find_get_pages_contig(m, 2, 8, pages), 3u);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(pages[k]->index, 2u + k);
        put_page(pages[k]);
    }
    unsigned long start = 3;
    EXPECT_EQ(find_get_pages_range(m, &start, 100, 8, pages), 3u);
    EXPECT_EQ(pages[2]->index, 9u);
    EXPECT_EQ(start, 10u);
    for (int k = 0; k < 3; k++)
        put_page(pages[k]);
    EXPECT_EQ(page_cache_next_miss(m, 2, 10), 5u);
    EXPECT_EQ(page_cache_next_miss(m, 5, 10), 5u);
}

TEST_F(PageCache, WritesAndReadsCrossPagesAndHolesReadAsZeros)
{
    ino->i_data.a_ops = &ram_aops;
    sb.s_bdi = nullptr; // a memory-only file system: no read-ahead
    open_file(0);
    std::string data = "0123456789";
    // Across the boundary of pages 0 and 1.
    ASSERT_EQ(write(PAGE_SIZE - 4, data), 10);
    EXPECT_EQ(ino->i_size, (loff_t_k)PAGE_SIZE + 6);
    EXPECT_EQ(read(PAGE_SIZE - 6, 100), std::string("\0\0", 2) + data);
    // Far beyond: pages 2 and 3 are holes.
    ASSERT_EQ(write(4 * PAGE_SIZE + 1, "x"), 1);
    EXPECT_FALSE(cached(2));
    EXPECT_FALSE(cached(3));
    std::string all = read(0, 5 * PAGE_SIZE);
    ASSERT_EQ(all.size(), 4 * PAGE_SIZE + 2);
    EXPECT_EQ(all.substr(PAGE_SIZE - 4, 10), data);
    EXPECT_EQ(all.substr(PAGE_SIZE + 6), std::string(3 * PAGE_SIZE - 6 + 1, '\0') + "x");
    EXPECT_EQ(all.substr(0, PAGE_SIZE - 4), std::string(PAGE_SIZE - 4, '\0'));
    // Reading at or past the end gives nothing.
    ssize_t_k n = -1;
    EXPECT_EQ(read(4 * PAGE_SIZE + 2, 10, &n), "");
    EXPECT_EQ(n, 0);
    // Pages are dirty after writes.
    page *pg = find_get_page(ino->i_mapping, 1);
    ASSERT_NE(pg, nullptr);
    EXPECT_TRUE(PageDirty(pg));
    EXPECT_TRUE(PageUptodate(pg));
    put_page(pg);
}

TEST_F(PageCache, TruncationDropsWholePagesAndZeroesPartOfTheLast)
{
    ino->i_data.a_ops = &ram_aops;
    sb.s_bdi = nullptr;
    open_file(0);
    ASSERT_EQ(write(0, std::string(3 * PAGE_SIZE, 'a')), (ssize_t_k)(3 * PAGE_SIZE));
    EXPECT_EQ(ino->i_data.nrpages, 3u);
    truncate_setsize(ino, PAGE_SIZE + 100);
    EXPECT_EQ(ino->i_size, (loff_t_k)PAGE_SIZE + 100);
    EXPECT_EQ(ino->i_data.nrpages, 2u);
    EXPECT_FALSE(cached(2));
    ASSERT_EQ(unmapped.size(), 2u); // before and after the removal
    EXPECT_EQ(unmapped[0].first, (loff_t_k)(2 * PAGE_SIZE));
    // Growing again: what lay beyond the old end reads as zeros.
    truncate_setsize(ino, 3 * PAGE_SIZE);
    std::string all = read(0, 3 * PAGE_SIZE);
    ASSERT_EQ(all.size(), 3 * PAGE_SIZE);
    EXPECT_EQ(all.substr(0, PAGE_SIZE + 100), std::string(PAGE_SIZE + 100, 'a'));
    EXPECT_EQ(all.substr(PAGE_SIZE + 100), std::string(2 * PAGE_SIZE - 100, '\0'));
    // A range inside one page only zeroes that part.
    ASSERT_EQ(write(0, std::string(PAGE_SIZE, 'b')), (ssize_t_k)PAGE_SIZE);
    truncate_inode_pages_range(ino->i_mapping, 10, 19);
    all = read(0, 30);
    EXPECT_EQ(all, std::string(10, 'b') + std::string(10, '\0') + std::string(10, 'b'));
    EXPECT_TRUE(cached(0));
    // Whole pages in the middle go; partial ends are zeroed.
    ASSERT_EQ(write(0, std::string(3 * PAGE_SIZE, 'c')), (ssize_t_k)(3 * PAGE_SIZE));
    truncate_inode_pages_range(ino->i_mapping, PAGE_SIZE - 1, 2 * PAGE_SIZE);
    EXPECT_TRUE(cached(0));
    EXPECT_FALSE(cached(1));
    EXPECT_TRUE(cached(2));
    all = read(0, 3 * PAGE_SIZE);
    EXPECT_EQ(all.substr(PAGE_SIZE - 2, 2), std::string("c\0", 2));
    EXPECT_EQ(all.substr(2 * PAGE_SIZE, 2), std::string("\0c", 2));
}

TEST_F(PageCache, SequentialReadsGrowTheWindowToItsMaximum)
{
    open_file(1 << 20);
    // Page by page through the file: a window of 4 at first, then each
    // marked page starts a window twice the last, up to 32.
    for (unsigned long i = 0; i < 60; i++)
        ASSERT_EQ(read((loff_t_k)(i * PAGE_SIZE), PAGE_SIZE).size(), PAGE_SIZE) << i;
    std::vector<Range> want = {{0, 4}, {4, 8}, {12, 16}, {28, 32}, {60, 32}};
    EXPECT_EQ(reads, want);
    // The data came through.
    EXPECT_EQ(read(5 * PAGE_SIZE, 1), std::string(1, 6));
}

TEST_F(PageCache, ReadAheadWindows)
{
    struct Case {
        const char *name;
        loff_t_k size;          // file size
        unsigned long ra_pages; // device read-ahead
        unsigned long io_pages; // device maximum I/O
        bool random;            // opened for random access
        std::vector<unsigned long> reads; // page-sized reads at these pages
        std::vector<Range> want;
    };
    const std::vector<Case> cases = {
        {"random access reads one page per miss", 1 << 20, 32, 32, true, {100, 7, 50, 51}, {{100, 1}, {7, 1}, {50, 1}, {51, 1}}},
        {"the window stops at end of file", 3 * PAGE_SIZE - 10, 32, 32, false, {0}, {{0, 3}}},
        {"no read-ahead past the last page", 10 * PAGE_SIZE, 32, 32, false, {0, 1, 4}, {{0, 4}, {4, 6}}},
        {"a read after the end reads nothing", 2 * PAGE_SIZE, 32, 32, false, {5}, {}},
        {"a device without read-ahead reads the page alone", 1 << 20, 0, 0, false, {0, 1, 9}, {{0, 1}, {1, 1}, {9, 1}}},
        {"an isolated small read reads what was asked", 1 << 20, 32, 32, false, {40}, {{40, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        truncate_inode_pages(ino->i_mapping, 0);
        reads.clear();
        bdi.ra_pages = c.ra_pages;
        bdi.io_pages = c.io_pages;
        open_file(c.size);
        filp->f_mode = FMODE_READ | (c.random ? FMODE_RANDOM : 0);
        for (unsigned long p : c.reads)
            read((loff_t_k)(p * PAGE_SIZE), PAGE_SIZE);
        EXPECT_EQ(reads, c.want);
    }
}

TEST_F(PageCache, CachedPagesSplitTheBatch)
{
    open_file(1 << 20);
    page *pg = pagecache_get_page(ino->i_mapping, 2, FGP_CREAT, GFP_KERNEL);
    SetPageUptodate(pg);
    put_page(pg);
    read(0, PAGE_SIZE);
    std::vector<Range> want = {{0, 2}, {3, 1}};
    EXPECT_EQ(reads, want);
}

TEST_F(PageCache, ForcedReadAheadComesInChunksOf512Pages)
{
    // A device that takes 4 MiB at once: 4 MiB forced is two 2 MiB reads.
    bdi.io_pages = 1024;
    open_file(8 << 20);
    force_page_cache_readahead(ino->i_mapping, filp, 0, 1024);
    std::vector<Range> want = {{0, 512}, {512, 512}};
    EXPECT_EQ(reads, want);
    // The default device bounds it by its 32 pages.
    reads.clear();
    truncate_inode_pages(ino->i_mapping, 0);
    bdi_init(&bdi, "fake");
    open_file(8 << 20);
    force_page_cache_readahead(ino->i_mapping, filp, 0, 1024);
    want = {{0, 32}};
    EXPECT_EQ(reads, want);
    // Never past the end of the file.
    reads.clear();
    truncate_inode_pages(ino->i_mapping, 0);
    open_file(11 * PAGE_SIZE - 1);
    force_page_cache_readahead(ino->i_mapping, filp, 5, 100);
    want = {{5, 6}};
    EXPECT_EQ(reads, want);
    // The advice call forces the same.
    reads.clear();
    truncate_inode_pages(ino->i_mapping, 0);
    open_file(1 << 20);
    EXPECT_EQ(generic_fadvise(filp, 4 * PAGE_SIZE, 2 * PAGE_SIZE, POSIX_FADV_WILLNEED), 0);
    want = {{4, 2}};
    EXPECT_EQ(reads, want);
    EXPECT_EQ(generic_fadvise(filp, 0, 0, 99), -EINVAL);
    EXPECT_EQ(generic_fadvise(filp, 0, 0, POSIX_FADV_RANDOM), 0);
    EXPECT_TRUE(filp->f_mode & FMODE_RANDOM);
    EXPECT_EQ(generic_fadvise(filp, 0, 0, POSIX_FADV_SEQUENTIAL), 0);
    EXPECT_FALSE(filp->f_mode & FMODE_RANDOM);
    EXPECT_EQ(filp->f_ra.ra_pages, 64u);
    // Dropping: only whole clean pages inside the range.
    EXPECT_TRUE(cached(4));
    EXPECT_TRUE(cached(5));
    EXPECT_EQ(generic_fadvise(filp, 4 * PAGE_SIZE, PAGE_SIZE + 1, POSIX_FADV_DONTNEED), 0);
    EXPECT_FALSE(cached(4));
    EXPECT_TRUE(cached(5));
}

TEST_F(PageCache, AFailedReadIsEIO)
{
    open_file(1 << 20);
    bad_pages = {0};
    ssize_t_k n = 0;
    read(0, 10, &n);
    EXPECT_EQ(n, -EIO);
    // The bytes before a bad page still come back.
    bad_pages = {8};
    std::string got = read(7 * PAGE_SIZE, 2 * PAGE_SIZE, &n);
    EXPECT_EQ(n, (ssize_t_k)PAGE_SIZE);
}

TEST_F(PageCache, FaultsGiveLockedPagesWithAReference)
{
    open_file(4 * PAGE_SIZE);
    vm_area_struct vma = {};
    vma.vm_start = 0x10000;
    vma.vm_end = 0x10000 + 4 * PAGE_SIZE;
    vma.vm_flags = VM_READ | VM_RAND_READ;
    vma.vm_file = filp;
    ASSERT_EQ(generic_file_mmap(filp, &vma), 0);
    EXPECT_EQ(vma.vm_ops, &generic_file_vm_ops);
    vm_fault vmf = {};
    vmf.vma = &vma;
    vmf.pgoff = 2;
    vmf.address = 0x10000 + 2 * PAGE_SIZE;
    vm_fault_t r = vma.vm_ops->fault(&vmf);
    EXPECT_EQ(r, VM_FAULT_LOCKED | VM_FAULT_MAJOR);
    ASSERT_NE(vmf.page, nullptr);
    EXPECT_TRUE(PageLocked(vmf.page));
    EXPECT_TRUE(PageUptodate(vmf.page));
    EXPECT_EQ(page_ref_count(vmf.page), 2); // the cache's and the caller's
    EXPECT_EQ(((unsigned char *)page_address(vmf.page))[0], 3);
    std::vector<Range> want = {{2, 1}}; // a random area: the page alone
    EXPECT_EQ(reads, want);
    unlock_page(vmf.page);
    put_page(vmf.page);
    // A cached page: no major fault.
    vmf.page = nullptr;
    EXPECT_EQ(vma.vm_ops->fault(&vmf), VM_FAULT_LOCKED);
    unlock_page(vmf.page);
    put_page(vmf.page);
    // Past the end of the file.
    vmf.pgoff = 4;
    EXPECT_EQ(vma.vm_ops->fault(&vmf), VM_FAULT_SIGBUS);
    // Fault-around maps the cached, up-to-date pages only.
    page *pg = pagecache_get_page(ino->i_mapping, 0, FGP_CREAT, GFP_KERNEL); // not up to date
    put_page(pg);
    pg = pagecache_get_page(ino->i_mapping, 3, FGP_CREAT, GFP_KERNEL);
    SetPageUptodate(pg);
    put_page(pg);
    vmf.pgoff = 2;
    EXPECT_EQ(vma.vm_ops->map_pages(&vmf, 0, 10), VM_FAULT_NOPAGE);
    std::vector<unsigned long> addrs = {0x10000 + 2 * PAGE_SIZE, 0x10000 + 3 * PAGE_SIZE};
    EXPECT_EQ(mapped_addrs, addrs);
    // The entries took references of their own (dropped here as an unmap
    // would).
    for (unsigned long i : {2ul, 3ul}) {
        pg = find_get_page(ino->i_mapping, i);
        EXPECT_EQ(page_ref_count(pg), 3);
        put_page(pg);
        put_page(pg);
    }
    // A write to a shared page: dirtied, even with the fault's lock held.
    vmf.pgoff = 3;
    ASSERT_EQ(vma.vm_ops->fault(&vmf), VM_FAULT_LOCKED);
    pg = vmf.page;
    EXPECT_EQ(vma.vm_ops->page_mkwrite(&vmf), 0u);
    EXPECT_TRUE(PageLocked(pg));
    EXPECT_TRUE(PageDirty(pg));
    unlock_page(pg);
    // Once truncated, there is no page to write to.
    truncate_setsize(ino, 3 * PAGE_SIZE);
    EXPECT_EQ(vma.vm_ops->page_mkwrite(&vmf), VM_FAULT_NOPAGE);
    put_page(pg);
}

TEST_F(PageCache, AreasAroundAFaultAreReadAround)
{
    open_file(1 << 20);
    vm_area_struct vma = {};
    vma.vm_start = 0x100000;
    vma.vm_end = 0x100000 + (1 << 20);
    vma.vm_flags = VM_READ;
    vma.vm_file = filp;
    ASSERT_EQ(generic_file_mmap(filp, &vma), 0);
    vm_fault vmf = {};
    vmf.vma = &vma;
    vmf.pgoff = 100;
    ASSERT_TRUE(vma.vm_ops->fault(&vmf) & VM_FAULT_LOCKED);
    unlock_page(vmf.page);
    put_page(vmf.page);
    // The window of 32 pages centred on the fault.
    std::vector<Range> want = {{84, 32}};
    EXPECT_EQ(reads, want);
}

TEST_F(PageCache, PagevecLookupsByRangeAndTag)
{
    open_file(64 * PAGE_SIZE);
    address_space *m = ino->i_mapping;
    // Pages 0..39 but 10; the multiples of 3 dirty.
    for (unsigned long i = 0; i < 40; i++) {
        if (i == 10)
            continue;
        page *pg = pagecache_get_page(m, i, FGP_CREAT, GFP_KERNEL);
        ASSERT_NE(pg, nullptr);
        if (i % 3 == 0)
            __set_page_dirty_nobuffers(pg);
        put_page(pg);
    }
    auto indices = [](const pagevec &pv) {
        std::vector<unsigned long> r;
        for (unsigned int i = 0; i < pagevec_count(&pv); i++)
            r.push_back(pv.pages[i]->index);
        return r;
    };
    pagevec pv;
    pagevec_init(&pv);
    // By range: batches of 15, the start moving past each.
    unsigned long start = 5;
    ASSERT_EQ(pagevec_lookup_range(&pv, m, &start, 30), 15u);
    EXPECT_EQ(indices(pv), (std::vector<unsigned long>{5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
    EXPECT_EQ(start, 21u);
    pagevec_release(&pv);
    EXPECT_EQ(pagevec_count(&pv), 0u);
    ASSERT_EQ(pagevec_lookup_range(&pv, m, &start, 30), 10u);
    EXPECT_EQ(indices(pv).back(), 30u);
    pagevec_release(&pv);
    // By tag: only the dirty pages, up to 15 at a time, then the rest of
    // the range, then none with the start past the range's end.
    unsigned long idx = 0;
    ASSERT_EQ(pagevec_lookup_range_tag(&pv, m, &idx, ~0ul, PAGECACHE_TAG_DIRTY), 14u);
    EXPECT_EQ(indices(pv), (std::vector<unsigned long>{0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39}));
    pagevec_release(&pv);
    idx = 4;
    ASSERT_EQ(pagevec_lookup_range_tag(&pv, m, &idx, 20, PAGECACHE_TAG_DIRTY), 5u);
    EXPECT_EQ(indices(pv), (std::vector<unsigned long>{6, 9, 12, 15, 18}));
    EXPECT_EQ(idx, 19u);
    pagevec_release(&pv);
    EXPECT_EQ(pagevec_lookup_range_tag(&pv, m, &idx, 20, PAGECACHE_TAG_DIRTY), 0u);
    EXPECT_EQ(idx, 21u);
    EXPECT_EQ(pagevec_lookup_range_tag(&pv, m, &idx, 40, PAGECACHE_TAG_WRITEBACK), 0u);
    EXPECT_EQ(idx, 41u);
    // The references were the lookups' own: the cache's alone remain.
    page *pg = find_get_page(m, 6);
    EXPECT_EQ(page_ref_count(pg), 2);
    put_page(pg);
}

TEST_F(PageCache, KernelPagesOfWholePageSegments)
{
    page *a = alloc_page(GFP_KERNEL), *b = alloc_page(GFP_KERNEL);
    ASSERT_TRUE(a && b);
    kvec v[3] = {{page_address(a), PAGE_SIZE}, {page_address(b), PAGE_SIZE}, {page_address(a), 100}};
    page *got[3] = {};
    EXPECT_EQ(get_kernel_pages(v, 3, 0, got), 2);
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], b);
    EXPECT_EQ(got[2], nullptr);
    EXPECT_EQ(page_ref_count(a), 2);
    kvec odd = {(char *)page_address(b) + 8, PAGE_SIZE};
    EXPECT_EQ(get_kernel_pages(&odd, 1, 1, got), 0);
    put_page(a);
    put_page(b);
    put_page(a);
    put_page(b);
}

TEST_F(PageCache, UnlockWakesWaitersAndHandsTheLockOverWhenAsked)
{
    open_file(PAGE_SIZE);
    page *pg = pagecache_get_page(ino->i_mapping, 0, FGP_CREAT | FGP_LOCK, GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    // A waiter for the unlocked state only.
    std::atomic<bool> woke{false};
    std::thread t1([&] {
        wait_on_page_locked(pg);
        woke = true;
    });
    while (page_waiters_count(pg) != 1)
        std::this_thread::yield();
    EXPECT_FALSE(woke);
    unlock_page(pg);
    t1.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(page_waiters_count(pg), 0u);
    EXPECT_FALSE(pg->flags & PG_waiters);

    // With hand-over after one failed attempt, the waiting locker owns the
    // lock the moment it is released.
    int saved = sysctl_page_lock_unfairness;
    sysctl_page_lock_unfairness = 1;
    lock_page(pg);
    std::atomic<bool> owns{false}, release{false};
    std::thread t2([&] {
        lock_page(pg);
        owns = true;
        while (!release)
            std::this_thread::yield();
        unlock_page(pg);
    });
    while (page_waiters_count(pg) != 1)
        std::this_thread::yield();
    unlock_page(pg);
    EXPECT_FALSE(trylock_page(pg)); // still locked: handed over
    release = true;
    t2.join();
    EXPECT_TRUE(owns);
    sysctl_page_lock_unfairness = saved;
    EXPECT_TRUE(trylock_page(pg));
    unlock_page(pg);

    // Many lockers exclude each other.
    std::atomic<int> inside{0}, overlaps{0};
    std::vector<std::thread> ts;
    for (int k = 0; k < 4; k++)
        ts.emplace_back([&] {
            for (int n = 0; n < 200; n++) {
                lock_page(pg);
                if (inside.fetch_add(1) != 0)
                    overlaps++;
                inside.fetch_sub(1);
                unlock_page(pg);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_FALSE(PageLocked(pg));
    put_page(pg);
}

} // namespace
