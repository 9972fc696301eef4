// TLS streams for the web server (tls.h).
//
// The record layer writes whole records into the transport's write chain,
// which takes everything (it has no limit), so a write never has to be
// repeated with the same data; the server limits what it queues by the
// transport's backlog instead. Reads take the transport's bytes as the
// record layer asks for them and fill the application's read chain; when
// that is full, reading goes on once the application has consumed some.
#include "tls.h"

#include <vadudevud/ulog.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_map>

namespace hastrel {

struct tls_session {
    mbedtls_ssl_context ssl;
};

struct tls_server {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    mbedtls_ssl_config conf;
};

namespace {

std::string tls_error(int rc)
{
    char buf[160];
    mbedtls_strerror(rc, buf, sizeof buf);
    return buf;
}

// Writes `data` to `path` through a temporary file beside it.
bool write_file(const std::string &path, const unsigned char *data, size_t len, mode_t mode, std::string *err)
{
    std::string tmp = path + ".new";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        *err = tmp + ": " + strerror(errno);
        return false;
    }
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? size_t(n) : 0;
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        *err = path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::string asn1_time(time_t t)
{
    char buf[32];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

// A P-256 key and a self-signed certificate for it, valid from a day ago
// for ten years.
bool make_key_and_cert(tls_server *srv, const std::string &cert_path, const std::string &key_path,
                       const std::string &cn, std::string *err)
{
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    mbedtls_x509write_cert crt;
    mbedtls_x509write_crt_init(&crt);
    mbedtls_mpi serial;
    mbedtls_mpi_init(&serial);
    static unsigned char buf[8192];
    bool ok = false;
    int rc;
    std::string name = "CN=" + cn;
    time_t now = time(nullptr);
    if ((rc = mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY))) ||
        (rc = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk), mbedtls_ctr_drbg_random, &srv->drbg)) ||
        (rc = mbedtls_pk_write_key_pem(&pk, buf, sizeof buf))) {
        *err = "Failed to make a key: " + tls_error(rc);
        goto out;
    }
    if (!write_file(key_path, buf, strlen((char *)buf), 0600, err))
        goto out;
    mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_subject_key(&crt, &pk);
    mbedtls_x509write_crt_set_issuer_key(&crt, &pk);
    if ((rc = mbedtls_x509write_crt_set_subject_name(&crt, name.c_str())) ||
        (rc = mbedtls_x509write_crt_set_issuer_name(&crt, name.c_str())) ||
        (rc = mbedtls_mpi_fill_random(&serial, 16, mbedtls_ctr_drbg_random, &srv->drbg)) ||
        (rc = mbedtls_x509write_crt_set_serial(&crt, &serial)) ||
        (rc = mbedtls_x509write_crt_set_validity(&crt, asn1_time(now - 86400).c_str(),
                                                 asn1_time(now + 3650L * 86400).c_str())) ||
        (rc = mbedtls_x509write_crt_set_basic_constraints(&crt, 0, -1)) ||
        (rc = mbedtls_x509write_crt_pem(&crt, buf, sizeof buf, mbedtls_ctr_drbg_random, &srv->drbg))) {
        *err = "Failed to make a certificate: " + tls_error(rc);
        goto out;
    }
    ok = write_file(cert_path, buf, strlen((char *)buf), 0644, err);
    if (ok)
        ULOG_INFO("Made a key %s and a self-signed certificate %s\n", key_path.c_str(), cert_path.c_str());
out:
    mbedtls_platform_zeroize(buf, sizeof buf);
    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&crt);
    mbedtls_pk_free(&pk);
    return ok;
}

// ---- the stream ----

flumo_tls *tls_of(flumo *app) { return container_of(app, flumo_tls, stream); }

// The record layer's transport: sends queue on the transport stream
// (which takes all), receives take what it has read.
int bio_send(void *ctx, const unsigned char *buf, size_t len)
{
    auto *t = static_cast<flumo_tls *>(ctx);
    if (t->transport->write_error)
        return MBEDTLS_ERR_NET_SEND_FAILED;
    int n = flumo_write(t->transport, (const char *)buf, int(len), false);
    return n < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : n;
}

int bio_recv(void *ctx, unsigned char *buf, size_t len)
{
    auto *t = static_cast<flumo_tls *>(ctx);
    int avail;
    char *data = flumo_get_read_buf(t->transport, &avail);
    if (!data || avail <= 0)
        return t->transport->eof ? 0 : MBEDTLS_ERR_SSL_WANT_READ;
    if (size_t(avail) > len)
        avail = int(len);
    memcpy(buf, data, size_t(avail));
    flumo_consume(t->transport, avail);
    return avail;
}

void fail(flumo_tls *t, int rc)
{
    if (t->failed)
        return;
    t->failed = true;
    if (rc != MBEDTLS_ERR_NET_SEND_FAILED && rc != MBEDTLS_ERR_SSL_CONN_EOF)
        ULOG_INFO("TLS: %s\n", tls_error(rc).c_str());
    t->stream.write_error = true;
    uloop_timeout_set(&t->stream.state_change, 0);
}

void end_of_input(flumo_tls *t)
{
    if (t->stream.eof)
        return;
    t->stream.eof = true;
    uloop_timeout_set(&t->stream.state_change, 0);
}

// Queued application output, once the handshake allows it.
void flush_app(flumo_tls *t)
{
    if (t->handshake_done && !t->failed && t->stream.w.data_bytes)
        flumo_write_pending(&t->stream);
}

void pump(flumo_tls *t)
{
    flumo *app = &t->stream;
    if (t->failed)
        return;
    if (!t->handshake_done) {
        int rc = mbedtls_ssl_handshake(&t->session->ssl);
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (t->transport->eof)
                fail(t, MBEDTLS_ERR_SSL_CONN_EOF);
            return;
        }
        if (rc) {
            fail(t, rc);
            return;
        }
        t->handshake_done = true;
        flush_app(t);
    }
    while (!t->failed && !app->eof) {
        int maxlen;
        char *buf = flumo_reserve(app, 1, &maxlen);
        if (!buf)
            return; // full: on once the application consumes
        int n = mbedtls_ssl_read(&t->session->ssl, (unsigned char *)buf, size_t(maxlen));
        if (n > 0) {
            flumo_fill_read(app, n);
            continue;
        }
        if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (t->transport->eof)
                end_of_input(t);
            return;
        }
        if (n == 0 || n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
            end_of_input(t);
            return;
        }
        fail(t, n);
    }
}

// Transports back to their TLS streams.
std::unordered_map<flumo *, flumo_tls *> g_by_transport;

flumo_tls *of_transport(flumo *s)
{
    auto it = g_by_transport.find(s);
    return it == g_by_transport.end() ? nullptr : it->second;
}

void transport_read(flumo *s, int)
{
    if (flumo_tls *t = of_transport(s))
        pump(t);
}

// The transport took some of its backlog: queued application output goes
// on, and the application hears of the progress.
void transport_write(flumo *s, int bytes)
{
    flumo_tls *t = of_transport(s);
    if (!t)
        return;
    flush_app(t);
    if (t->stream.notify_write)
        t->stream.notify_write(&t->stream, bytes);
}

void transport_state(flumo *s)
{
    flumo_tls *t = of_transport(s);
    if (!t)
        return;
    if (s->write_error) {
        fail(t, MBEDTLS_ERR_NET_SEND_FAILED);
        return;
    }
    if (s->eof)
        pump(t); // what is left of the input, then the end
}

void resume_cb(uloop_timeout *u)
{
    pump(container_of(u, flumo_tls, resume));
}

int app_write(flumo *s, const char *buf, int len, bool)
{
    flumo_tls *t = tls_of(s);
    if (t->failed)
        return -1;
    if (!t->handshake_done)
        return 0; // queued until the handshake is done
    // Record by record: the transport takes them all, so nothing stays
    // queued here waiting for an event that would never come.
    int done = 0;
    while (done < len) {
        int n = mbedtls_ssl_write(&t->session->ssl, (const unsigned char *)buf + done, size_t(len - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n == 0 || n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE)
            return done;
        fail(t, n);
        return done ? done : -1;
    }
    return done;
}

void app_set_read_blocked(flumo *s)
{
    // Room again: the record layer or the transport may hold more.
    if (!s->read_blocked)
        uloop_timeout_set(&tls_of(s)->resume, 0);
}

void app_free(flumo *s)
{
    flumo_tls *t = tls_of(s);
    uloop_timeout_cancel(&t->resume);
    mbedtls_ssl_free(&t->session->ssl);
    delete t->session;
    t->session = nullptr;
    g_by_transport.erase(t->transport);
}

} // namespace

tls_server *tls_server_new(const std::string &cert, const std::string &key, const std::string &common_name,
                           std::string *err)
{
    auto *srv = new tls_server;
    mbedtls_entropy_init(&srv->entropy);
    mbedtls_ctr_drbg_init(&srv->drbg);
    mbedtls_x509_crt_init(&srv->cert);
    mbedtls_pk_init(&srv->key);
    mbedtls_ssl_config_init(&srv->conf);
    static const char pers[] = "hastrel";
    int rc = mbedtls_ctr_drbg_seed(&srv->drbg, mbedtls_entropy_func, &srv->entropy, (const unsigned char *)pers,
                                   sizeof pers - 1);
    if (rc) {
        *err = "Failed to seed the random generator: " + tls_error(rc);
        tls_server_free(srv);
        return nullptr;
    }
    bool have_cert = access(cert.c_str(), F_OK) == 0, have_key = access(key.c_str(), F_OK) == 0;
    if (!have_cert && !have_key) {
        if (!make_key_and_cert(srv, cert, key, common_name, err)) {
            tls_server_free(srv);
            return nullptr;
        }
    } else if (!have_cert || !have_key) {
        // One without the other is somebody's half-done set-up: never
        // replaced by a new one.
        *err = (have_cert ? key : cert) + ": missing";
        tls_server_free(srv);
        return nullptr;
    }
    if ((rc = mbedtls_x509_crt_parse_file(&srv->cert, cert.c_str()))) {
        *err = cert + ": " + tls_error(rc);
        tls_server_free(srv);
        return nullptr;
    }
    if ((rc = mbedtls_pk_parse_keyfile(&srv->key, key.c_str(), nullptr))) {
        *err = key + ": " + tls_error(rc);
        tls_server_free(srv);
        return nullptr;
    }
    if ((rc = mbedtls_pk_check_pair(&srv->cert.pk, &srv->key))) {
        *err = cert + " does not belong to " + key;
        tls_server_free(srv);
        return nullptr;
    }
    if ((rc = mbedtls_ssl_config_defaults(&srv->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT)) ||
        (rc = mbedtls_ssl_conf_own_cert(&srv->conf, &srv->cert, &srv->key))) {
        *err = "TLS set-up: " + tls_error(rc);
        tls_server_free(srv);
        return nullptr;
    }
    mbedtls_ssl_conf_rng(&srv->conf, mbedtls_ctr_drbg_random, &srv->drbg);
    mbedtls_ssl_conf_min_version(&srv->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    return srv;
}

bool flumo_tls_init(flumo_tls *t, tls_server *srv, flumo *transport)
{
    flumo *app = &t->stream;
    flumo_init_defaults(app);
    app->write = app_write;
    app->free = app_free;
    app->set_read_blocked = app_set_read_blocked;
    t->transport = transport;
    t->resume.cb = resume_cb;
    if (!srv)
        return false;
    t->session = new tls_session;
    mbedtls_ssl_init(&t->session->ssl);
    if (mbedtls_ssl_setup(&t->session->ssl, &srv->conf)) {
        mbedtls_ssl_free(&t->session->ssl);
        delete t->session;
        t->session = nullptr;
        return false;
    }
    mbedtls_ssl_set_bio(&t->session->ssl, t, bio_send, bio_recv, nullptr);
    g_by_transport[transport] = t;
    transport->notify_read = transport_read;
    transport->notify_write = transport_write;
    transport->notify_state = transport_state;
    // The client speaks first; what it has sent already is taken now.
    uloop_timeout_set(&t->resume, 0);
    return true;
}

void flumo_tls_close_notify(flumo_tls *t)
{
    if (t->handshake_done && !t->failed)
        mbedtls_ssl_close_notify(&t->session->ssl);
}

void tls_server_free(tls_server *srv)
{
    if (!srv)
        return;
    mbedtls_ssl_config_free(&srv->conf);
    mbedtls_pk_free(&srv->key);
    mbedtls_x509_crt_free(&srv->cert);
    mbedtls_ctr_drbg_free(&srv->drbg);
    mbedtls_entropy_free(&srv->entropy);
    delete srv;
}

} // namespace hastrel
