/*
 * Runs one HTTP request at a time on a libcurl easy handle and gathers the answer into a
 * `ClientResponse`. One-off requests and session requests both go through `perform`, which sets
 * the options, points the callbacks at an `Exchange` on its own stack and runs the transfer. A
 * request with a `stop` predicate is driven through a multi handle, one without it by a plain
 * blocking call. A failed transfer is reported in `curl_code`, not thrown.
 */
#include "support/http_client.hpp"

#include <algorithm>
#include <cctype>

#include <curl/curl.h>

namespace quorvane::testing {

namespace {

struct Exchange {
  ClientResponse* response;
  const ClientRequest* request;
};

// `stop` sees the body with the new piece already appended. Leaving from here ends the transfer
// with libcurl's write error, not the abort code `perform` uses, so `stopped` is the field to
// test.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  x->response->body.append(data, size * n);
  if (x->request->stop && x->request->stop(x->response->body)) {
    x->response->stopped = true;
    return 0;  // libcurl aborts the transfer and closes the connection
  }
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (x->request->stop && x->request->stop(x->response->body)) {
    x->response->stopped = true;
    return 1;
  }
  return 0;
}

// libcurl hands over one whole line per call. The blank line that ends a head has no colon and is
// skipped, but its size must still be returned or the transfer fails.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* res = static_cast<Exchange*>(user)->response;
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    res->headers.clear();  // a new response head (after 100 Continue, say)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  // "Content-Type: text/plain\r\n" is stored as "content-type" and "text/plain".
  std::string name = line.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  res->headers.emplace_back(std::move(name), std::move(value));
  return size * n;
}

ClientResponse perform(CURL* easy, const ClientRequest& request) {
  ClientResponse res;
  Exchange exchange{&res, &request};
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   request.http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  // The custom method changes only the word sent. Without this option libcurl would wait for the
  // body that a HEAD answer's content-length announces.
  curl_easy_setopt(easy, CURLOPT_NOBODY, request.method == "HEAD" ? 1L : 0L);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    // libcurl does not copy the body, so `request` must outlive the transfer. The explicit size
    // lets the body hold zero bytes, and an empty POST still announces a length of 0.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  if (request.stop) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);
  } else {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  }
  if (request.stop) {
    // The progress callback runs about once a second while nothing arrives; a multi handle
    // polled every 10 ms asks the test far more often.
    CURLM* multi = curl_multi_init();
    curl_multi_add_handle(multi, easy);
    int running = 1;
    CURLcode code = CURLE_OK;
    while (running > 0) {
      curl_multi_perform(multi, &running);
      // A transfer that has just ended is not put to `stop` here, so a complete answer keeps its
      // own result.
      if (running == 0) break;
      if (request.stop(res.body)) {
        res.stopped = true;
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 10, nullptr);
    }
    // A transfer abandoned by the loop above has no completion message, so its abort code stays.
    // One that ended by itself gets its real result here.
    for (int left = 0; CURLMsg* msg = curl_multi_info_read(multi, &left);)
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    // The connection belongs to the multi handle and closes with it, so a session's request with
    // `stop` leaves none for the next request to reuse.
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    res.curl_code = code;
  } else {
    res.curl_code = curl_easy_perform(easy);
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &res.status);
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &res.http_version);
  // The handle may outlive this call, so it must drop its pointer to the list before the list is
  // freed.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  return res;
}

}  // namespace

// The comparison is exact and stored names are lower case: "Content-Type" finds nothing.
std::optional<std::string> ClientResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

int ClientResponse::header_count(const std::string& name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(), [&](auto& h) { return h.first == name; }));
}

ClientResponse http_request(const ClientRequest& request) {
  CURL* easy = curl_easy_init();
  ClientResponse res = perform(easy, request);
  curl_easy_cleanup(easy);
  return res;
}

ClientSession::ClientSession() : easy_(curl_easy_init()) {}
ClientSession::~ClientSession() { curl_easy_cleanup(static_cast<CURL*>(easy_)); }

ClientResponse ClientSession::request(const ClientRequest& request) {
  auto* easy = static_cast<CURL*>(easy_);
  ClientResponse res = perform(easy, request);
  long opened = 0;
  // libcurl reports the connections opened by the last transfer alone: two requests sharing one
  // connection add 1, then 0.
  if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK) connections_ += opened;
  return res;
}

}  // namespace quorvane::testing
