// efivarfs: the firmware's variables as files named "<name>-<GUID>" (the
// GUID in lower-case text), each holding the 4-byte attribute word and
// the data. Files are 0644 root; writing, creating and removing a
// variable need CAP_SYS_ADMIN.
#include <kavro/cred.h>
#include <kavro/efivars.h>
#include <kavro/err.h>
#include <kavro/fs_context.h>
#include <kavro/kernel.h>
#include <kavro/kernfs.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/jiffies.h>
#include <kavro/spinlock.h>
#include <kavro/stat.h>
#include <kavro/timer.h>

// Serves firmware variables through one kernfs tree that is kept between mounts. A backend hands
// its operations to efivars_register, which builds the tree's root once and then makes the
// filesystem mountable; filling a superblock scans the firmware's list if the tree is empty. Each
// file node owns an efivar_entry, whose name and vendor are the key for the calls that read, write
// and remove go on to make through efivar_ops. Values are not cached here, so every read asks the
// firmware afresh.
#define EFIVARFS_MAGIC 0xde5e81e4
#define EFI_VAR_NAME_LEN 1024
#define GUID_TEXT_LEN 36

namespace {

const efivar_operations *efivar_ops;
kernfs_root *efivarfs_root;

struct efivar_entry {
    efi_char16_t name[EFI_VAR_NAME_LEN];
    efi_guid_t vendor;
};

bool hexval(char c, u8 *v)
{
    if (c >= '0' && c <= '9')
        *v = (u8)(c - '0');
    else if (c >= 'a' && c <= 'f')
        *v = (u8)(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        *v = (u8)(c - 'A' + 10);
    else
        return false;
    return true;
}

// The text form "aabbccdd-eeff-gghh-iijj-kkllmmnnoopp" (the first three
// groups little-endian in memory).
bool parse_guid(const char *s, efi_guid_t *g)
{
    // Maps the position in the text to the position in memory. The first group's "aa" (i = 0)
    // lands in bytes[3] and its "dd" (i = 3) in bytes[0]; from the fourth group on the order is
    // unchanged.
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    u8 bytes[16];
    int at = 0;
    for (int i = 0; i < 16; i++) {
        if (at == 8 || at == 13 || at == 18 || at == 23) {
            if (s[at] != '-')
                return false;
            at++;
        }
        u8 hi, lo;
        // A string that ends early stops here: hexval refuses the terminator, and the || keeps
        // s[at + 1] from being read after it.
        if (!hexval(s[at], &hi) || !hexval(s[at + 1], &lo))
            return false;
        bytes[order[i]] = (u8)(hi << 4 | lo);
        at += 2;
    }
    memcpy(g, bytes, 16);
    return s[at] == '\0';
}

// "<name>-<GUID>": the name in plain characters, the GUID at the end.
bool parse_file_name(const char *fname, efivar_entry *e)
{
    size_t len = strlen(fname);
    // The shortest name accepted is 38 characters: one for the name, the hyphen and 36 for the
    // GUID. Counting from the end lets the name itself contain hyphens. "Boot0000-" plus a GUID is
    // 45 long, so the separator is at index 8 and n becomes 8.
    if (len < GUID_TEXT_LEN + 2 || fname[len - GUID_TEXT_LEN - 1] != '-')
        return false;
    if (!parse_guid(fname + len - GUID_TEXT_LEN, &e->vendor))
        return false;
    size_t n = len - GUID_TEXT_LEN - 1;
    // Leaves room for the terminating zero in e->name.
    if (n >= EFI_VAR_NAME_LEN)
        return false;
    for (size_t i = 0; i < n; i++)
        e->name[i] = (efi_char16_t)(unsigned char)fname[i];
    e->name[n] = 0;
    return true;
}

// Names with characters beyond plain text are not shown.
bool file_name_of(const efivar_entry *e, char *buf, size_t size)
{
    size_t n = 0;
    while (e->name[n]) {
        // A slash would split the name into path components, so it is refused along with control
        // and non-ASCII characters.
        if (e->name[n] >= 0x80 || e->name[n] < 0x20 || e->name[n] == '/' || n + GUID_TEXT_LEN + 2 > size)
            return false;
        buf[n] = (char)e->name[n];
        n++;
    }
    if (!n)
        return false;
    KAVRO_PRINTFN(snprintf)(buf + n, size - n, "-%pUl", (const void *)&e->vendor);
    return true;
}

// Fetches the value, or just its length: with size 0 and no buffer the firmware answers
// EFI_BUFFER_TOO_SMALL and stores the needed size, so -ENOSPC is the expected result of a length
// query.
ssize_t_k var_size(const efivar_entry *e, u32 *attr, void *data, unsigned long *size)
{
    efi_status_t st = efivar_ops->get_variable(e->name, &e->vendor, attr, size, data);
    if (st == EFI_SUCCESS)
        return 0;
    if (st == EFI_BUFFER_TOO_SMALL)
        return -ENOSPC;
    return st == EFI_NOT_FOUND ? -ENOENT : -EIO;
}

// Each read calls into the firmware: readers without CAP_SYS_ADMIN that
// read faster than 100 a second ("efivarfs_file_read") are slowed down.
constexpr unsigned int read_burst = 100;
unsigned long read_window_start;
unsigned int read_count;
DEFINE_SPINLOCK(read_limit_lock);

// Counts reads in windows of 100 jiffies, shared by all limited readers. The 100th read in a
// window still returns true, the 101st false. The test for a zero start opens the first window
// whatever jiffies holds by then.
bool read_allowed()
{
    spin_guard g(&read_limit_lock);
    if (time_after(jiffies, read_window_start + 100) || !read_window_start) {
        read_window_start = jiffies;
        read_count = 0;
    }
    return ++read_count <= read_burst;
}

ssize_t_k efivarfs_read(kernfs_open_file *of, char *buf, size_t count, loff_t_k pos)
{
    efivar_entry *e = (efivar_entry *)of->kn->priv;
    // The order of the tests keeps privileged reads from using up the shared allowance. A read
    // over the limit is delayed, not refused, and sleeps after read_allowed has dropped its
    // spinlock.
    if (!capable(CAP_SYS_ADMIN) && !read_allowed())
        msleep(50);
    u32 attr = 0;
    unsigned long size = 0;
    ssize_t_k err = var_size(e, &attr, nullptr, &size);
    // A file made but never written has no variable yet: empty.
    if (err == -ENOENT)
        return 0;
    if (err && err != -ENOSPC)
        return err;
    char *data = (char *)kmalloc(size + 4, GFP_KERNEL);
    if (!data)
        return -ENOMEM;
    // The size from the first call is now the buffer's capacity. The variable may change between
    // the two calls: if it grew, the reader gets -ENOSPC; if it was deleted, an empty file.
    err = var_size(e, &attr, data + 4, &size);
    if (err) {
        kfree(data);
        return err == -ENOENT ? 0 : err;
    }
    memcpy(data, &attr, 4);
    size_t total = size + 4;
    ssize_t_k n = 0;
    // At or past the end n stays 0, which means end of file. A 10-byte value makes total 14, so a
    // read at pos 4 with a large count returns the 10 data bytes.
    if ((size_t)pos < total) {
        n = (ssize_t_k)(total - (size_t)pos);
        if ((size_t)n > count)
            n = (ssize_t_k)count;
        memcpy(buf, data + pos, (size_t)n);
    }
    kfree(data);
    return n;
}

// One write holds the attribute word and the whole value.
ssize_t_k efivarfs_write(kernfs_open_file *of, char *buf, size_t count, loff_t_k pos)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    efivar_entry *e = (efivar_entry *)of->kn->priv;
    // A value cannot be sent in pieces, hence no offset, and at least one data byte must follow
    // the attribute word.
    if (pos != 0 || count <= 4)
        return -EINVAL;
    u32 attr;
    memcpy(&attr, buf, 4);
    efi_status_t st = efivar_ops->set_variable(e->name, &e->vendor, attr, count - 4, buf + 4);
    if (st != EFI_SUCCESS)
        return st == EFI_OUT_OF_RESOURCES ? -ENOSPC : -EIO;
    // The count already includes the four attribute bytes, matching the size that scan_variables
    // gives.
    of->kn->size = (loff_t_k)count;
    return (ssize_t_k)count;
}

const kernfs_ops efivarfs_kfops = {
    .read = efivarfs_read,
    .write = efivarfs_write,
};

// Gives the node its own copy of src, so the caller keeps and frees the original. Once the node
// exists, release_node frees the copy; if creation fails, it is freed here.
int add_entry(kernfs_node *parent, const efivar_entry *src, loff_t_k size)
{
    char fname[NAME_MAX + 1];
    if (!file_name_of(src, fname, sizeof fname))
        return -EINVAL;
    efivar_entry *e = (efivar_entry *)kmemdup(src, sizeof *src, GFP_KERNEL);
    if (!e)
        return -ENOMEM;
    kernfs_node *kn = kernfs_create_file_ns(parent, fname, 0644, 0, 0, size, &efivarfs_kfops, e, nullptr);
    if (IS_ERR(kn)) {
        kfree(e);
        return (int)PTR_ERR(kn);
    }
    kernfs_put(kn);
    return 0;
}

void release_node(kernfs_node *kn)
{
    if (kn->type == KERNFS_FILE)
        kfree(kn->priv);
}

int efivarfs_create(kernfs_node *parent, const char *name, umode_t)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Allocated rather than put on the stack, as the name array alone takes 2048 bytes.
    efivar_entry *e = (efivar_entry *)kzalloc(sizeof *e, GFP_KERNEL);
    if (!e)
        return -ENOMEM;
    // Only the node is made here. The firmware learns of the variable at the first write.
    int err = parse_file_name(name, e) ? add_entry(parent, e, 0) : -EINVAL;
    kfree(e);
    return err;
}

int efivarfs_unlink(kernfs_node *kn)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    efivar_entry *e = (efivar_entry *)kn->priv;
    // No attributes and no data ask the firmware to delete the variable. EFI_NOT_FOUND counts as
    // success so that a file never written can be removed too. On other errors the node stays.
    efi_status_t st = efivar_ops->set_variable(e->name, &e->vendor, 0, 0, nullptr);
    if (st != EFI_SUCCESS && st != EFI_NOT_FOUND)
        return -EIO;
    kernfs_remove(kn);
    return 0;
}

// Fills the tree from the firmware's list of variables.
void scan_variables(kernfs_node *root)
{
    efivar_entry *e = (efivar_entry *)kzalloc(sizeof *e, GFP_KERNEL);
    if (!e)
        return;
    for (int guard = 0; guard < 4096; guard++) {
        // Reset each round because the call overwrites it. The name and vendor must be left alone
        // between rounds: they tell the firmware where to continue, and the zeroed entry starts
        // the list.
        unsigned long name_size = sizeof e->name;
        efi_status_t st = efivar_ops->get_next_variable(&name_size, e->name, &e->vendor);
        if (st != EFI_SUCCESS)
            break;
        u32 attr;
        unsigned long size = 0;
        var_size(e, &attr, nullptr, &size);
        // The result is ignored so that a name which cannot be shown is skipped without ending the
        // scan. The 4 is the attribute word: a one-byte value shows as 5 bytes.
        add_entry(root, e, (loff_t_k)size + 4);
    }
    kfree(e);
}

// The variable store's size and what is left of it, in the firmware's
// count for variables that live across reboots and at run time.
int efivarfs_statfs(kernfs_root *, kstatfs *buf)
{
    if (!efivar_ops->query_variable_info)
        return 0;
    u64 storage = 0, remaining = 0, max_size = 0;
    efi_status_t st = efivar_ops->query_variable_info(
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, &storage,
        &remaining, &max_size);
    if (st != EFI_SUCCESS)
        return 0; // sizes unknown: shown as 0
    buf->f_blocks = storage / (u64)buf->f_bsize;
    buf->f_bfree = remaining / (u64)buf->f_bsize;
    buf->f_bavail = buf->f_bfree;
    return 0;
}

int efivarfs_get_tree(fs_context *fc)
{
    if (!efivar_ops)
        return -ENODEV;
    return get_tree_single(fc, [](super_block *sb, fs_context *) {
        kernfs_node *root = kernfs_root_to_node(efivarfs_root);
        // The tree outlives a mount, so a later one finds the nodes already there and must not add
        // them twice.
        if (list_empty(&root->children))
            scan_variables(root);
        return kernfs_fill_super(sb, efivarfs_root, EFIVARFS_MAGIC);
    });
}

// Accepts any mount option and ignores it.
int efivarfs_parse_param(fs_context *, fs_parameter *) { return 0; }

const fs_context_operations efivarfs_context_ops = {
    .parse_param = efivarfs_parse_param,
    .get_tree = efivarfs_get_tree,
};

int efivarfs_init_fs_context(fs_context *fc)
{
    fc->ops = &efivarfs_context_ops;
    return 0;
}

fs_type_record efivarfs_type = {
    .name = "efivarfs",
    .init_fs_context = efivarfs_init_fs_context,
    .kill_sb = kill_anon_super,
};

} // namespace

extern "C" {

int efivars_register(const efivar_operations *ops)
{
    if (efivar_ops)
        return -EBUSY;
    // query_variable_info may be missing; efivarfs_statfs checks for it.
    if (!ops || !ops->get_variable || !ops->get_next_variable || !ops->set_variable)
        return -EINVAL;
    // The root is kept after a failed registration or an unregister, and used again here next
    // time.
    if (!efivarfs_root) {
        kernfs_root *root = kernfs_create_root(0, nullptr);
        if (IS_ERR(root))
            return (int)PTR_ERR(root);
        root->release_node = release_node;
        root->create = efivarfs_create;
        root->unlink = efivarfs_unlink;
        root->statfs = efivarfs_statfs;
        efivarfs_root = root;
    }
    // Set before registering, since a mount can arrive at once and efivarfs_get_tree refuses it
    // without operations.
    efivar_ops = ops;
    int err = register_filesystem(&efivarfs_type);
    if (err)
        efivar_ops = nullptr;
    return err;
}

void efivars_unregister(void)
{
    if (!efivar_ops)
        return;
    unregister_filesystem(&efivarfs_type);
    efivar_ops = nullptr;
}

} // extern "C"
