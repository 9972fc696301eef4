// The log store's records and the line formats seen by readers: the log
// device (/dev/kmsg), the syslog call and the consoles.
#pragma once

#include <kavro/list.h>
#include <kavro/printk.h>
#include <kavro/types.h>

#define LOG_BUF_LEN_DEFAULT (1u << 17)
#define LOG_DESC_COUNT (LOG_BUF_LEN_DEFAULT / 32)
#define LOG_LINE_MAX 992
#define LOG_FACILITY_USER 1

// Record flags (the low 5 bits of the flag/level byte).
#define LOG_NEWLINE 0x02 // the text ended with a newline
#define LOG_CONT 0x08    // continues the previous line

struct log_record_info {
    u64 seq;
    u64 ts_nsec;
    u16 text_len;
    u8 facility;
    u8 flags : 5;
    u8 level : 3;
    u32 caller_id;
    dev_printk_info dev_info;
};

extern "C" {
// Sequence numbers of the oldest record still stored and of the next one.
u64 printk_first_seq();
u64 printk_next_seq();
// Copies record `seq` (text terminated, cut to `size`); false when it is
// gone or not written yet. Sets *seq_found to the record read, which is
// the oldest one still stored when `seq` was overwritten.
bool printk_read_record(u64 seq, u64 *seq_found, log_record_info *info, char *text, size_t size);
// The size of the text ring in bytes.
u32 printk_log_buf_len();
// Records lost by the store since boot (overwritten before a reader came).
u64 printk_dropped_total();

// The /dev/kmsg line of one record, with its device lines; returns the
// length written (cut at `size`, always terminated).
size_t kmsg_format_record(const log_record_info *info, const char *text, char *buf, size_t size);
// The plain line prefix: "<%u>" when `syslog`, "[%5lu.%06lu] " when `time`.
size_t syslog_format_prefix(const log_record_info *info, bool syslog, bool time, char *buf,
                            size_t size);

// Writers of /dev/kmsg: one state per open file.
enum devkmsg_policy { DEVKMSG_ON, DEVKMSG_OFF, DEVKMSG_RATELIMIT };
extern int printk_devkmsg;
struct devkmsg_user {
    ratelimit_state rs;
    u64 seq;
};
void devkmsg_user_init(devkmsg_user *user);
// Stores one written line; returns `len`, or a negative error.
long devkmsg_store_write(devkmsg_user *user, const char *buf, size_t len);
// The message printed on close when writes were dropped.
void devkmsg_user_release(devkmsg_user *user, const char *task_name);

// Dumpers: copies of the log at an oops or a panic.
enum kmsg_dump_reason {
    KMSG_DUMP_UNDEF = 0,
    KMSG_DUMP_PANIC = 1,
    KMSG_DUMP_OOPS = 2,
    KMSG_DUMP_EMERG = 3,
    KMSG_DUMP_SHUTDOWN = 4,
};
struct kmsg_dump_iter {
    u64 cur_seq;
    u64 next_seq;
};
struct kmsg_dumper {
    list_head list;
    void (*dump)(kmsg_dumper *dumper, int reason);
    int max_reason; // 0: up to oops unless "printk.always_kmsg_dump"
};
int kmsg_dump_register(kmsg_dumper *dumper);
int kmsg_dump_unregister(kmsg_dumper *dumper);
const char *kmsg_dump_reason_str(int reason);
void kmsg_dump_rewind(kmsg_dump_iter *iter);
// One line (with the plain prefix) per call, oldest first.
bool kmsg_dump_get_line(kmsg_dump_iter *iter, bool syslog, char *line, size_t size, size_t *len);
// As many of the newest lines as fit in `buf`, oldest first.
bool kmsg_dump_get_buffer(kmsg_dump_iter *iter, bool syslog, char *buf, size_t size, size_t *len);
void kmsg_dump(int reason);

// Log buffer size requested on the command line and its set-up.
extern unsigned long new_log_buf_len;
void setup_log_buf(int early);
extern bool printk_time;
extern bool ignore_loglevel;
extern int console_msg_format_syslog;
// The local clock used for time stamps (time keeping's).
u64 local_clock();
// Resets the store and the consoles (unit tests only).
void printk_reset_for_test();
}
