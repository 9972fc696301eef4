// TLS where the server is built without a TLS library: no HTTPS listener
// starts (tls.h).
#include "tls.h"

namespace hastrel {

tls_server *tls_server_new(const std::string &, const std::string &, const std::string &, std::string *err)
{
    *err = "the server is built without TLS";
    return nullptr;
}

void tls_server_free(tls_server *) {}

bool flumo_tls_init(flumo_tls *, tls_server *, flumo *) { return false; }

void flumo_tls_close_notify(flumo_tls *) {}

} // namespace hastrel
