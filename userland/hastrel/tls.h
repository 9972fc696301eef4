// TLS for the web server: a stream (flumo_tls) that carries TLS over
// another stream, the transport, and the server side's settings with its
// certificate and key. Without a certificate and key at the configured
// paths a key pair and a self-signed certificate are made and stored there;
// there is no built-in key.
#pragma once

#include <vadudevud/flumo.h>

#include <string>

namespace hastrel {

struct tls_server;
struct tls_session;

// Loads the certificate and key (PEM) from `cert` and `key`, making both
// when neither exists (`common_name` as subject); null and `*err` when
// that fails.
tls_server *tls_server_new(const std::string &cert, const std::string &key, const std::string &common_name,
                           std::string *err);
void tls_server_free(tls_server *srv);

// The application side of a TLS connection: reads give the decrypted
// bytes, writes are encrypted onto the transport. Errors of the handshake
// or the records end it as a write error; the peer's close or the
// transport's end as end of file. `owner` is the caller's.
struct flumo_tls {
    flumo stream{};
    flumo *transport = nullptr;
    tls_session *session = nullptr;
    uloop_timeout resume{}; // reads again once the application has room
    bool handshake_done = false;
    bool failed = false;
    void *owner = nullptr;
};

// Sets up `t` over `transport` (whose callbacks it takes) and starts the
// handshake; false when the session cannot be made (or the server is built
// without TLS).
bool flumo_tls_init(flumo_tls *t, tls_server *srv, flumo *transport);
// Queues the closing alert (once the handshake is done).
void flumo_tls_close_notify(flumo_tls *t);

} // namespace hastrel
