/*
 * Passes an upstream event stream on item by item and records the token usage found in it. next()
 * and try_next() first ask settled() for an outcome already decided, then hand each upstream item
 * to relay(), which logs, counts and turns it into what the client gets. With a filter present,
 * one pass over the lines both reads the usage and removes its event; without one, the scanner
 * reads the chunk and leaves it as it is. Bytes the filter holds back are sent before the end or
 * the error that follows them.
 */
#include "proxy/sse_tap.hpp"

#include <cstring>
#include <string_view>

#include "http/async.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "proxy/usage.hpp"

namespace quorvane {

namespace {
constexpr std::string_view kTarget = log::targets::kServer;
}

// Both counts must be present. On false, `prompt` and `completion` keep the values they had, so a
// caller must not read them as a result.
bool chat_usage_of(std::string_view payload, std::uint64_t& prompt, std::uint64_t& completion) {
  auto usage = read_token_usage(payload);
  if (!usage || !usage->prompt_tokens || !usage->completion_tokens) return false;
  prompt = *usage->prompt_tokens;
  completion = *usage->completion_tokens;
  return true;
}

bool relayed_usage_of(std::string_view payload, std::uint64_t& prompt, std::uint64_t& completion) {
  auto usage = read_relayed_usage(payload);
  if (!usage || !usage->prompt_tokens) return false;
  prompt = *usage->prompt_tokens;
  completion = usage->completion_tokens.value_or(0);
  return true;
}

namespace {

// Whether `text` has a "choices" member that is an empty list, in the spelling a usage-only
// chunk would use (whitespace allowed): the cheap test before a payload that may name usage is
// parsed. It looks for the closing bracket, which a content chunk has once, and reads backwards
// from it: a search for the key would stop at every quote of the JSON.
bool mentions_empty_choices(std::string_view text) {
  constexpr std::string_view kKey = "\"choices\"";
  const char* const begin = text.data();
  for (std::size_t from = 0;;) {
    const void* hit = std::memchr(begin + from, ']', text.size() - from);
    if (hit == nullptr) return false;
    std::size_t i = static_cast<std::size_t>(static_cast<const char*>(hit) - begin);
    // Set before `i` walks backwards, so a failed match resumes after this bracket and the loop
    // always advances. For `"choices": []` the walk passes `[`, then the space, then `:`, and
    // leaves `i` just past the key's closing quote.
    from = i + 1;
    const auto skip_ws = [&] {
      while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
    };
    skip_ws();
    if (i == 0 || text[i - 1] != '[') continue;
    --i;
    skip_ws();
    if (i == 0 || text[i - 1] != ':') continue;
    --i;
    skip_ws();
    if (i >= kKey.size() && text.substr(i - kKey.size(), kKey.size()) == kKey) return true;
  }
}

}  // namespace

bool SseUsageScanner::may_name_usage(std::string_view payload) {
  constexpr std::string_view kName = "usage";
  const char* const begin = payload.data();
  const char* const end = begin + payload.size();
  for (const char* u = begin; (u = static_cast<const char*>(std::memchr(u, 'u', end - u))) != nullptr; ++u) {
    if (u != begin && u[-1] == '\\') return true;
    // The length is tested first so that memcmp does not read past the end when a `u` stands in
    // the last four bytes.
    if (static_cast<std::size_t>(end - u) >= kName.size() && std::memcmp(u, kName.data(), kName.size()) == 0)
      return true;
  }
  return false;
}

// `line` must start with "data:", as UsageEventFilter::drops checks before it calls; substr throws
// on a line shorter than that.
SseUsageScanner::ChatCandidate SseUsageScanner::read_chat_candidate(std::string_view line) {
  std::string_view payload = line.substr(std::string_view("data:").size());
  if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
  ChatCandidate out;
  // The usage-only test first looks at the text for an empty choices list; without one the
  // chunk is read only if its usage counts.
  const bool may_be_usage_only = mentions_empty_choices(payload);
  // "data:{...}" without the space can still be judged usage-only and hidden, but its tokens are
  // not counted, in line with SseUsageScanner::read_line.
  const bool counts = line.starts_with(kDataPrefix);
  if (!may_be_usage_only && !counts) return out;
  const auto read = read_chat_chunk_usage(payload);
  if (!read) return out;
  // The text test can also match a nested "choices" or one inside a string, so the parsed chunk
  // has to agree.
  out.usage_only = may_be_usage_only && read->usage_only;
  const TokenUsage& usage = read->usage;
  if (counts && usage.prompt_tokens && usage.completion_tokens && (*usage.prompt_tokens || *usage.completion_tokens))
    out.usage.emplace(*usage.prompt_tokens, *usage.completion_tokens);
  return out;
}

SseTapStream::SseTapStream(std::string model, HttpResponseStream inner, std::shared_ptr<Stats> stats,
                           bool hide_usage_event)
    : model_(std::move(model)),
      start_(std::chrono::steady_clock::now()),
      inner_(std::move(inner)),
      stats_(std::move(stats)) {
  if (hide_usage_event) filter_.emplace();
  stats_->record_stream_opened();
}

SseTapStream::~SseTapStream() { stats_->record_stream_closed(); }

// An empty result means nothing is decided yet, while an Item holding an empty optional is the end
// of the body. The end is repeated on every later call without reading upstream again; a held
// error is given once.
std::optional<SseTapStream::Item> SseTapStream::settled() {
  if (ended_) return Item(std::optional<std::string>());
  if (held_error_) {
    std::string error = std::move(*held_error_);
    held_error_.reset();
    return Item(tl::unexpected(std::move(error)));
  }
  return std::nullopt;
}

Awaitable<SseTapStream::Item> SseTapStream::next() {
  if (auto item = settled()) co_return std::move(*item);
  for (;;) {
    if (auto item = relay(co_await inner_.next())) co_return std::move(*item);
  }
}

std::optional<SseTapStream::Item> SseTapStream::try_next() {
  if (auto item = settled()) return item;
  for (;;) {
    auto upstream = inner_.try_next();
    // Nothing is ready upstream, which is not the end: the caller gets nullopt and may ask again.
    if (!upstream) return std::nullopt;
    if (auto item = relay(std::move(*upstream))) return item;
  }
}

std::optional<SseTapStream::Item> SseTapStream::relay(tl::expected<std::optional<std::string>, HttpError> item) {
  const auto elapsed = [&] { return std::chrono::duration<float>(std::chrono::steady_clock::now() - start_).count(); };
  if (!item) {
    const HttpError& e = item.error();
    log::error(kTarget, "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
               model_, elapsed(), bytes_, e.is_connect(), e.is_timeout(), error_chain(e));
    stats_->record_stream_mid_error();
    stats_->record_peer_failure(Peer::Upstream, peer_failure(e.kind));
    if (filter_) {
      if (std::string rest = filter_->take_held(); !rest.empty()) {
        // One call can return either bytes or an error, so the bytes go now and settled() yields
        // the error on the next call.
        held_error_ = e.text();
        return Item(std::optional<std::string>(std::move(rest)));
      }
    }
    return Item(tl::unexpected(e.text()));
  }
  if (!*item) {
    log::info(kTarget, "Stream complete (model={} elapsed={:.1f}s bytes={})", model_, elapsed(), bytes_);
    stats_->record_stream_completed();
    // Set before the held bytes are returned, so that the call after them reports the end.
    ended_ = true;
    if (filter_) {
      if (std::string rest = filter_->take_held(); !rest.empty())
        return Item(std::optional<std::string>(std::move(rest)));
    }
    return Item(std::optional<std::string>());
  }
  std::string& chunk = **item;
  // Counted before filtering: the logged size is what the upstream sent, not what the client
  // received.
  bytes_ += chunk.size();
  const auto on_usage = [&](std::uint64_t prompt, std::uint64_t completion) {
    stats_->record_stream_usage(model_, prompt, completion);
  };
  if (filter_) {
    // One pass over the lines reads the usage and drops its event.
    filter_->filter(chunk, [&](std::string_view line) {
      const auto candidate = SseUsageScanner::read_chat_candidate(line);
      if (candidate.usage) on_usage(candidate.usage->first, candidate.usage->second);
      return candidate.usage_only;
    });
    // Returning nullopt makes next() and try_next() read the next upstream item.
    if (chunk.empty()) return std::nullopt;  // an empty chunk would read as the end of the body
  } else {
    scanner_.feed(chunk, on_usage);
  }
  return Item(std::move(*item));
}

}  // namespace quorvane
