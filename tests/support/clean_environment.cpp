// The test process itself serves and sends requests in process (the in-process proxy, the HTTP
// client under test, the libcurl client of the tests), and each of them would honour the runner's
// proxy and certificate settings: a developer behind a corporate proxy would see loopback
// requests sent to it. They are cleared before any test runs, as they are for the binary the
// tests start (see process.cpp); a test that needs one sets it itself.

#include <cstdlib>
#include <initializer_list>

namespace {

const bool kCleared = [] {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                           "all_proxy", "ALL_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"})
    ::unsetenv(name);
  return true;
}();

}  // namespace
