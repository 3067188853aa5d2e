/*
 * Passes an upstream SSE body on chunk by chunk, counting bytes and showing each chunk to the
 * scanner, whose callback adds token counts to the shared stats. The caller gets the chunks
 * unchanged. A broken stream and a finished one are both logged with the time and bytes so far,
 * and a broken one is counted too.
 */
#include "server/sse_tap.hpp"

#include "log/log.hpp"
#include "server/usage.hpp"

namespace quorvane {

namespace {
constexpr std::string_view kTarget = "quorvane::server";
}

// Both counts must be present; otherwise the function returns false and leaves `prompt` and
// `completion` as they were.
bool SseUsageScanner::usage_of(std::string_view payload, std::uint64_t& prompt, std::uint64_t& completion) {
  auto usage = read_token_usage(payload);
  if (!usage || !usage->prompt_tokens || !usage->completion_tokens) return false;
  prompt = *usage->prompt_tokens;
  completion = *usage->completion_tokens;
  return true;
}

SseTapStream::SseTapStream(std::string model, HttpResponseStream inner, std::shared_ptr<LockedStats> stats)
    : model_(std::move(model)),
      start_(std::chrono::steady_clock::now()),
      inner_(std::move(inner)),
      stats_(std::move(stats)) {}

boost::asio::awaitable<tl::expected<std::optional<std::string>, std::string>> SseTapStream::next() {
  auto item = co_await inner_.next();
  const auto elapsed = [&] { return std::chrono::duration<float>(std::chrono::steady_clock::now() - start_).count(); };
  if (!item) {
    const HttpError& e = item.error();
    log::error(kTarget, "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
               model_, elapsed(), bytes_, e.is_connect(), e.is_timeout(), error_chain(e));
    stats_->write([](Stats& s) { s.stream_mid_errors += 1; });
    co_return tl::unexpected(e.text());
  }
  if (!*item) {
    log::info(kTarget, "Stream complete (model={} elapsed={:.1f}s bytes={})", model_, elapsed(), bytes_);
    co_return std::optional<std::string>();
  }
  // This refers to the string inside `item`, so counting and scanning must be finished before the
  // last line moves it out.
  const std::string& chunk = **item;
  bytes_ += chunk.size();
  scanner_.feed(chunk, [&](std::uint64_t prompt, std::uint64_t completion) {
    // The overall and per-model counters change within one write, so they stay in step.
    stats_->write([&](Stats& s) {
      s.stream_input_tokens += prompt;
      s.stream_output_tokens += completion;
      auto& m = s.model(model_);
      m.input_tokens += prompt;
      m.output_tokens += completion;
    });
  });
  co_return std::move(*item);
}

}  // namespace quorvane
