// A bus client for the command tests: it offers "test.obj" with an "echo"
// method that answers with its arguments, and "fail" that answers 8; it
// sends a "test.obj" notification to its subscribers on "poke".
#include <qobi/libqobi.h>

#include <cstdio>

namespace {

qobi_context *ctx;
qobi_object obj;

int echo(qobi_context *c, qobi_object *, qobi_request_data *req, const char *, blob_attr *msg)
{
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blob_put_raw(&b, blob_data(msg), (unsigned)blob_len(msg));
    qobi_send_reply(c, req, blob_buf_head(&b));
    blob_buf_free(&b);
    return 0;
}

int fail(qobi_context *, qobi_object *, qobi_request_data *, const char *, blob_attr *)
{
    return QOBI_STATUS_NOT_SUPPORTED;
}

int poke(qobi_context *c, qobi_object *, qobi_request_data *, const char *, blob_attr *msg)
{
    return qobi_notify(c, &obj, "poked", msg, -1);
}

enum { A_NAME, A_COUNT, A_MAX };
const blobmsg_policy echo_policy[A_MAX] = {
    {"name", BLOBMSG_TYPE_STRING},
    {"count", BLOBMSG_TYPE_INT32},
};

const qobi_method methods[] = {
    {"echo", echo, 0, 0, echo_policy, A_MAX},
    {"fail", fail, 0, 0, nullptr, 0},
    {"poke", poke, 0, 0, nullptr, 0},
};
qobi_object_type type = {"test", 0, methods, 3};

} // namespace

int main(int argc, char **argv)
{
    uloop_init();
    ctx = qobi_connect(argc > 1 ? argv[1] : nullptr);
    if (!ctx)
        return 1;
    obj.name = argc > 2 ? argv[2] : "test.obj";
    obj.type = &type;
    obj.methods = methods;
    obj.n_methods = 3;
    if (qobi_add_object(ctx, &obj))
        return 2;
    qobi_add_uloop(ctx);
    uloop_run();
    qobi_free(ctx);
    return 0;
}
