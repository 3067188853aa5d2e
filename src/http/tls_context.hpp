#pragma once
// The TLS side of the native client: one OpenSSL context per client, with the trusted certificates,
// the verification every connection makes, and the sessions kept for resuming. Internal to the
// HTTP client; include it only from src/http.
//
// Thread-safe: the connections of every io_context use one context; the session cache is locked.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "http/client.hpp"
#include "http/native_request.hpp"

namespace quorvane::detail {

class TlsContext {
 public:
  // Trusts the certificates `cas` names, each in place of the system's store of its kind (a
  // bundle, a hashed directory). Servers are verified by certificate and by name or address,
  // offered HTTP/1.1 by ALPN (HTTP/2 first where asked), and resumed from the last session of the
  // same host and port.
  explicit TlsContext(const CaEnvironment& cas);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  boost::asio::ssl::context& context() { return context_; }
  // Why the trusted certificates could not be loaded, if they could not: every TLS connection
  // fails with it.
  const std::optional<std::vector<std::string>>& setup_failure() const { return setup_failure_; }

  // Readies `ssl` for a handshake with `server`: the name it is asked for (SNI), the name or
  // address its certificate must carry, the protocols offered, and a session to resume.
  // `session_key` must live as long as `ssl`: the sessions the server gives are kept under it.
  void prepare(SSL* ssl, const Origin& server, const std::string& session_key, bool offer_http2);
  // Whether the server of the handshake done on `ssl` chose HTTP/2.
  static bool chose_http2(SSL* ssl);
  // The causes of a handshake on `ssl` that failed with `ec`.
  static std::vector<std::string> handshake_failure(SSL* ssl, const Origin& server,
                                                    const boost::system::error_code& ec);

 private:
  static int on_new_session(SSL* ssl, SSL_SESSION* session);

  boost::asio::ssl::context context_;
  std::optional<std::vector<std::string>> setup_failure_;
  std::mutex mutex_;
  std::map<std::string, SSL_SESSION*, std::less<>> sessions_;
};

}  // namespace quorvane::detail
