// Local sockets inside the family: the socket record, the per-buffer
// control data, the name rules and the collector of descriptors in flight.
#pragma once

#include <kavro/fs.h>
#include <kavro/list.h>
#include <kavro/scm.h>
#include <kavro/sock.h>
#include <kavro/wait.h>

struct seq_file;

// A bound name, shared by the socket and the sockets accepted from it.
struct unix_address {
    int refcnt;
    int len;
    unsigned int hash;
    sockaddr_un name; // the first len bytes are used
};

// Collector flags.
#define UNIX_GC_CANDIDATE 0x1
#define UNIX_GC_MAYBE_CYCLE 0x2

struct unix_sock {
    sock sk;
    unix_address *addr;
    path fspath; // the socket inode of a file-system name
    inode *fsino;
    mutex iolock;
    mutex bindlock;
    struct sock *peer;
    list_head hash_link; // in the name table
    unsigned int hash_bucket;
    long inflight;
    spinlock_t lock;
    list_head link; // in the collector's lists
    unsigned long gc_flags;
    wait_queue_head peer_wait;
    bool dead_logged;
};

static inline unix_sock *unix_sk(const struct sock *sk) { return (unix_sock *)sk; }
static inline struct sock *unix_peer(const struct sock *sk) { return unix_sk(sk)->peer; }

// What each buffer carries besides its bytes.
struct unix_skb_parms {
    scm_creds creds;
    scm_fp_list *fp;
    u32 consumed; // stream: bytes already read from this buffer
};
static inline unix_skb_parms *UNIXCB(sk_buff *skb) { return skb_cb<unix_skb_parms>(skb); }

// ---- name rules (pure) ----
#define UNIX_HASH_SIZE 256u
#define UNIX_UNBOUND_BUCKET UNIX_HASH_SIZE
#define UNIX_AUTOBIND_LEN 8
#define UNIX_AUTOBIND_TRIES 0x100000u
#define UNIX_STREAM_MAX_CHUNK 36608u
#define UNIX_LINEAR_MAX 3840u

// Checks a user address: the length (2..110), the family, and for a path
// its length up to the first zero (a path is given that zero if it lacks
// one and room allows). Returns the address length to use, or an error.
int unix_validate_addr(sockaddr_un *a, int len);
// Whether an address (of validated length) is an abstract name.
static inline bool unix_addr_is_abstract(const sockaddr_un *a, int len) { return len > 2 && a->sun_path[0] == 0; }
// The bucket of an abstract name: the folded checksum of the address
// exclusive-or the socket type.
unsigned int unix_abstract_hash(const sockaddr_un *a, int len, int type);
// Writes the autobind name for counter value `ordernum` (a zero byte and
// five hexadecimal digits); the address length is UNIX_AUTOBIND_LEN.
void unix_autobind_name(sockaddr_un *a, unsigned int ordernum);
// Stream sending: the size of the next buffer and how much of it is paged.
unsigned int unix_stream_chunk(unsigned int remaining, int sndbuf);
unsigned int unix_paged_part(unsigned int size);
// One line of /proc/net/unix for a socket described by the arguments.
void unix_show_line(seq_file *m, const void *sk, int refcount, unsigned int flags, int type, int state,
                    unsigned long ino, const unix_address *addr);

// ---- descriptors in flight and the collector ----
// The local socket behind a file, or none.
unix_sock *unix_get_socket(file *f);
void unix_inflight(kuid_t user, file *fp);
void unix_notinflight(kuid_t user, file *fp);
// Whether user may put more descriptors in flight (its count against the
// open-files limit unless privileged).
bool unix_too_many_inflight(kuid_t user, unsigned long nofile_limit, bool privileged);
unsigned int unix_inflight_total();
unsigned long unix_user_inflight(kuid_t user);
// The check before a send with descriptors: collects when too many are in
// flight and none runs, or waits for a running collection.
void wait_for_unix_gc();
void unix_gc();
// Schedules a collection on a work item (released socket while any is in
// flight).
void unix_schedule_gc();
// The file count the collector compares against (a hook so that tests can
// run it on simulated graphs).
extern long (*unix_gc_file_count)(unix_sock *u);

// Used by the collector: destroys what a buffer carries.
void unix_destruct_scm(sk_buff *skb);
void unix_attach_fds(scm_cookie *scm, sk_buff *skb);

// The family's start-up and the tests' entry.
int af_unix_init();
