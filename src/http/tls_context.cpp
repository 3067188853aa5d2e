/*
 * Sets up one OpenSSL client context, readies connections made from it, and keeps server sessions
 * for resumption. The constructor fixes verification, protocols and trust; `prepare` must run on
 * an SSL before its handshake. When OpenSSL hands over a session, `on_new_session` stores it under
 * the key `prepare` hung on that SSL, where a later `prepare` with an equal key finds it. Both
 * lock `mutex_` around the session map.
 */
#include "http/tls_context.hpp"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <filesystem>

#include <fmt/format.h>

#include "http/backend.hpp"

namespace quorvane::detail {

namespace ssl = boost::asio::ssl;

namespace {

// ALPN wire form: a length byte before each name and no terminator, so `sizeof` gives the exact
// length, 1 + 8 = 9 here.
constexpr unsigned char kAlpnHttp1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char kAlpnHttp2First[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Where the cache and the session key hang on OpenSSL's objects; Asio keeps its verification
// callback in their app data, so these take slots of their own.
int context_slot() {
  // The static asks OpenSSL for an index once; a new index on each call would make the getter look
  // in a different slot from the setter.
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

int session_key_slot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

}  // namespace

TlsContext::TlsContext(const CaEnvironment& cas) : context_(ssl::context::tls_client) {
  SSL_CTX* ctx = context_.native_handle();
  SSL_CTX_set_ex_data(ctx, context_slot(), this);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_alpn_protos(ctx, kAlpnHttp1, sizeof kAlpnHttp1);
  // Pooled connections wait idle, and streams wait on slow readers, for long stretches: their
  // read and write buffers are let go meanwhile.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Client caching must be on for OpenSSL to call `on_new_session`; its internal store is off, so
  // `sessions_` holds the cached sessions.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &TlsContext::on_new_session);

  // Each variable replaces the system's location of its kind; a default location that does not
  // exist is no error.
  const std::string file = cas.file.value_or(X509_get_default_cert_file());
  const std::string dir = cas.dir.value_or(X509_get_default_cert_dir());
  std::error_code ignored;
  // A file named in `cas` is tried even if absent, so a wrong path becomes a setup failure.
  if ((cas.file || std::filesystem::exists(file, ignored)) &&
      SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr) != 1)
    setup_failure_ = {cause::kCaCertFile, fmt::format("error setting certificate file: {}", file)};
  if (!setup_failure_ && (cas.dir || std::filesystem::exists(dir, ignored)) &&
      SSL_CTX_load_verify_locations(ctx, nullptr, dir.c_str()) != 1)
    setup_failure_ = {cause::kCaCertFile, fmt::format("error setting certificate path: {}", dir)};
}

TlsContext::~TlsContext() {
  for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
}

void TlsContext::prepare(SSL* ssl, const Origin& server, const std::string& session_key, bool offer_http2) {
  if (offer_http2) SSL_set_alpn_protos(ssl, kAlpnHttp2First, sizeof kAlpnHttp2First);
  if (server.host_is_address) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server.host.c_str());
  } else {
    // SNI tells the server which certificate to present, while `SSL_set1_host` makes verification
    // compare the name; neither does the other's work.
    SSL_set_tlsext_host_name(ssl, server.host.c_str());
    SSL_set1_host(ssl, server.host.c_str());
  }
  SSL_set_ex_data(ssl, session_key_slot(), const_cast<std::string*>(&session_key));
  std::lock_guard lock(mutex_);
  // `SSL_set_session` takes its own reference, so `on_new_session` may free the map's one later.
  // The lock keeps that from happening between the lookup and this call.
  if (auto it = sessions_.find(session_key); it != sessions_.end()) SSL_set_session(ssl, it->second);
}

bool TlsContext::chose_http2(SSL* ssl) {
  const unsigned char* chosen = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &chosen, &length);
  return length == 2 && chosen[0] == 'h' && chosen[1] == '2';
}

int TlsContext::on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<TlsContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), context_slot()));
  const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, session_key_slot()));
  if (self == nullptr || key == nullptr) return 0;
  std::lock_guard lock(self->mutex_);
  // If a server sends two sessions for one key, the second replaces the first, whose reference is
  // released here.
  auto [it, inserted] = self->sessions_.try_emplace(*key, session);
  if (!inserted) {
    SSL_SESSION_free(it->second);
    it->second = session;
  }
  return 1;  // the cache keeps the reference it was given
}

std::vector<std::string> TlsContext::handshake_failure(SSL* ssl, const Origin& server,
                                                       const boost::system::error_code& ec) {
  // The verification result is read first because it is more specific than `ec`; it stays
  // `X509_V_OK` when the handshake failed for another reason.
  const long verified = SSL_get_verify_result(ssl);
  if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
    return {cause::kPeerVerification,
            fmt::format("SSL: no alternative certificate subject name matches target host name '{}'", server.host)};
  if (verified != X509_V_OK)
    return {cause::kPeerVerification,
            fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(verified))};
  return {cause::kSslConnect, fmt::format("TLS handshake with {} failed: {}", server.authority(), ec.message())};
}

}  // namespace quorvane::detail
