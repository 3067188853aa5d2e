// The native client's reading of an HTTP/2 server's header blocks: nghttp2's client session, as the
// client sets it up, decodes the frames a server sends on the client's one stream, and the stream's
// head is built from the fields as the client builds it. Whatever the server sends, the head never
// holds more than the bound, a refused block leaves no head behind, and the rest of a refused
// block costs no memory (libFuzzer's RSS limit watches that: a header block of 16 KiB can decode
// to gigabytes).
//
// An input is what the server sends after its connection preface (an empty SETTINGS frame, added
// here), on a connection whose client has sent one GET on stream 1.
#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/backend.hpp"
#include "http/content_decoder.hpp"
#include "http/h2_head.hpp"

namespace {

using quorvane::detail::ContentDecoder;
using quorvane::detail::H2ResponseHead;
using quorvane::detail::kMaxResponseHead;

constexpr std::int32_t kStream = 1;

struct Run {
  H2ResponseHead head;
  bool refused = false;
  std::size_t fields_after_refusal = 0;
};

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* data) {
  auto& run = *static_cast<Run*>(data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != kStream) return 0;
  if (run.refused) ++run.fields_after_refusal;
  if (!run.head.field({reinterpret_cast<const char*>(name), namelen},
                      {reinterpret_cast<const char*>(value), valuelen})) {
    run.refused = true;
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* data) {
  auto& run = *static_cast<Run*>(data);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == kStream && !run.refused && run.head.end_block() &&
      !run.head.encodings().empty())
    (void)ContentDecoder::for_encoding(run.head.encodings());
  return 0;
}

ssize_t discard(nghttp2_session*, const std::uint8_t*, std::size_t length, int, void*) {
  return static_cast<ssize_t>(length);
}

nghttp2_nv field(std::string_view name, std::string_view value) {
  // nghttp2 copies the fields of a request it is given and never writes through these.
  return {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
          const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run run;
  nghttp2_session_callbacks* callbacks = nullptr;
  check(nghttp2_session_callbacks_new(&callbacks) == 0);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_send_callback(callbacks, discard);
  nghttp2_option* options = nullptr;
  check(nghttp2_option_new(&options) == 0);
  nghttp2_option_set_no_auto_window_update(options, 1);
  nghttp2_session* session = nullptr;
  check(nghttp2_session_client_new2(&session, callbacks, &run, options) == 0);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);

  // As the client's session is set up.
  const std::array<nghttp2_settings_entry, 2> settings = {
      {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
       {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxResponseHead)}}};
  check(nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) == 0);
  const std::array<nghttp2_nv, 4> request = {field(":method", "GET"), field(":scheme", "https"),
                                             field(":authority", "upstream"), field(":path", "/v1/models")};
  check(nghttp2_submit_request(session, nullptr, request.data(), request.size(), nullptr, nullptr) == kStream);
  check(nghttp2_session_send(session) == 0);

  static constexpr std::array<std::uint8_t, 9> kServerPreface = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  if (nghttp2_session_mem_recv(session, kServerPreface.data(), kServerPreface.size()) >= 0 && size > 0)
    (void)nghttp2_session_mem_recv(session, data, size);

  std::size_t held = 0;
  for (const auto& [name, value] : run.head.head().headers) held += name.size() + value.size();
  check(held <= kMaxResponseHead);
  check(run.fields_after_refusal == 0);
  if (run.refused && !run.head.complete()) check(run.head.head().headers.empty() && run.head.head().status == 0);
  nghttp2_session_del(session);
  return 0;
}
