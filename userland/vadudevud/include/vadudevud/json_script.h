// Rule scripts: nested arrays of commands and conditions (blobmsg, usually
// read from JSON files) evaluated against a table of string variables. The
// library runs the control commands (if, case, return, include) and the
// conditions; every other command goes to the host.
#pragma once

#include <vadudevud/avl.h>
#include <vadudevud/blobmsg.h>

struct json_script_ctx;

struct json_script_file {
    avl_node avl;
    json_script_file *next;  // runs after this one (a chain)
    unsigned int seq;        // the run that last entered this file
    blob_attr data[];
};

struct json_script_ctx {
    avl_tree files;
    blob_buf buf;
    uint32_t run_seq;
    bool abort;

    // Runs a host command; cmd is the array of its expanded arguments.
    void (*handle_command)(json_script_ctx *ctx, const char *name, blob_attr *cmd, blob_attr *vars);
    // Evaluates a condition that is not built in: 1 true, 0 false, -1 error.
    int (*handle_expr)(json_script_ctx *ctx, const char *name, blob_attr *expr, blob_attr *vars);
    // Supplies a variable that vars lacks, or null.
    const char *(*handle_var)(json_script_ctx *ctx, const char *name, blob_attr *vars);
    // Loads a script file on first use (json_script_file_from_blobmsg), or null.
    json_script_file *(*handle_file)(json_script_ctx *ctx, const char *name);
    // Reports a script error with the element it concerns.
    void (*handle_error)(json_script_ctx *ctx, const char *msg, blob_attr *context);
};

void json_script_init(json_script_ctx *ctx);
void json_script_free(json_script_ctx *ctx);

// A file from one blobmsg element of len bytes; null when memory is short or
// the element does not fit len.
json_script_file *json_script_file_from_blobmsg(const char *name, const void *data, int len);

void json_script_run(json_script_ctx *ctx, const char *name, blob_attr *vars);
void json_script_run_file(json_script_ctx *ctx, json_script_file *file, blob_attr *vars);

const char *json_script_find_var(json_script_ctx *ctx, blob_attr *vars, const char *name);
int json_script_eval_string(json_script_ctx *ctx, blob_attr *vars, blob_buf *buf, const char *pattern);
