#include "proxy/local_answer.hpp"

#include <chrono>

#include <simdjson.h>

#include "http/async.hpp"
#include "http/status_text.hpp"
#include "llm/reachability.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "proxy/exchange_stats.hpp"
#include "proxy/sse_tap.hpp"
#include "proxy/stream_forward.hpp"
#include "proxy/usage.hpp"
#include "types/chat_json.hpp"
#include "types/json_parser.hpp"
#include "types/json_source.hpp"
#include "types/json_writer.hpp"

namespace quorvane {

namespace {

constexpr std::string_view kTarget = log::targets::kServer;
constexpr std::string_view kSentence = "Task handled locally by QUORVANE.";
constexpr std::uint64_t kSentenceTokens = 8;

// Tells the local model's tracker what an exchange showed: a refused connection, or an answer.
template <class Result>
void note_reachability(const AppState& state, const Result& result) {
  auto& reachability = LocalModelReachability::of(state.config.llm.endpoint);
  if (result)
    reachability.observe(true);
  else
    reachability.observe_failure(result.error());
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The fixed answer's "usage" member.
void write_usage(JsonWriter& w, std::uint64_t estimate) {
  w.key("usage").begin_object();
  w.key("completion_tokens").number(kSentenceTokens);
  w.key("prompt_tokens").number(estimate);
  w.key("total_tokens").number(estimate + kSentenceTokens);
  w.end_object();
}

void add_local_answer(const AppState& state, std::uint64_t prompt_tokens) { state.stats->record_local(prompt_tokens); }

// The local server's event stream on its way to the client: each complete "data: " line has its
// top-level "model" set to the client's, and the usage it reports is read for the statistics. A
// data line is held back only until it is complete, as SseLineReader holds it: the start of a
// longer line (no event a model sends is that long) goes on unchanged.
class LocalModelStream final : public BodyStream {
 public:
  LocalModelStream(std::string client_model, HttpResponseStream inner, std::shared_ptr<const AppState> state,
                   std::uint64_t estimate)
      : client_model_(std::move(client_model)),
        inner_(std::move(inner)),
        state_(std::move(state)),
        estimate_(estimate) {}

  // Counted once, however the stream ends: completed, broken, or dropped by a client that left.
  ~LocalModelStream() override { count(); }

  Awaitable<tl::expected<std::optional<std::string>, std::string>> next() override {
    for (;;) {
      if (ended_) co_return std::optional<std::string>();
      auto item = co_await inner_.next();
      if (!item) {
        record_failed_exchange(*state_->stats, Peer::LocalModel, item.error());
        log::error(kTarget, "Local model stream broke (model={} bytes={}): {}", client_model_, bytes_,
                   error_chain(item.error()));
        co_return tl::unexpected(item.error().text());
      }
      if (!*item) {
        ended_ = true;
        // Before the last piece goes out: a client that has read the whole answer finds it
        // in /stats.
        count();
        const std::string rest = lines_.take_held();
        if (rest.empty()) co_return std::optional<std::string>();
        std::string out;
        append_rewritten(out, rest);
        co_return std::optional<std::string>(std::move(out));
      }
      std::string_view chunk = **item;
      bytes_ += chunk.size();
      std::string out = take_complete_lines(chunk);
      if (!out.empty()) co_return std::optional<std::string>(std::move(out));
    }
  }

 private:
  void count() {
    if (counted_) return;
    counted_ = true;
    add_local_answer(*state_, reported_prompt_.value_or(estimate_));
  }

  std::string take_complete_lines(std::string_view chunk) {
    std::string out;
    const auto on_usage = [&](std::uint64_t prompt, std::uint64_t) { reported_prompt_ = prompt; };
    lines_.feed(
        chunk,
        [&](std::string_view line) {
          scanner_.read_line(line, on_usage);
          append_rewritten(out, line);
          out.push_back('\n');
        },
        [&](std::string_view bytes) { out.append(bytes); });
    return out;
  }

  // Appends `line` (without its line feed) with the client's model in a data line's event.
  void append_rewritten(std::string& out, std::string_view line) const {
    std::size_t end = line.size();
    while (end > 0 && line[end - 1] == '\r') --end;
    std::optional<std::string> rewritten;
    std::size_t start = 5;
    if (line.starts_with("data:")) {
      if (start < end && line[start] == ' ') ++start;
      rewritten = with_top_level_model(line.substr(start, end - start), client_model_);
    }
    if (!rewritten) {
      out.append(line);
      return;
    }
    out.append(line.substr(0, start));
    out.append(*rewritten);
    out.append(line.substr(end));
  }

  std::string client_model_;
  HttpResponseStream inner_;
  std::shared_ptr<const AppState> state_;
  std::uint64_t estimate_;
  SseLineReader lines_;
  SseUsageScanner scanner_;  // reads the usage of the lines `lines_` splits
  std::optional<std::uint64_t> reported_prompt_;
  bool ended_ = false;
  bool counted_ = false;
  std::uint64_t bytes_ = 0;
};

HttpResponse sse_response(int status) {
  HttpResponse response;
  response.status = status;
  add_event_stream_headers(response.headers);
  return response;
}

}  // namespace

std::uint64_t estimate_prompt_tokens(const std::vector<ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) {
    const std::size_t bytes = m.content.as_text() ? m.content.as_text()->size() : m.content.text_content().size();
    total += bytes / 4;
  }
  return total;
}

std::string local_answer_body(const std::string& model, std::uint64_t estimate, std::int64_t created) {
  JsonWriter w;
  w.begin_object();
  w.key("choices").begin_array().begin_object();
  w.key("finish_reason").string("stop");
  w.key("index").number(0);
  w.key("message").begin_object();
  w.key("content").string(kSentence);
  w.key("role").string("assistant");
  w.end_object();
  w.end_object().end_array();
  w.key("created").number(created);
  w.key("id").string("quorvane-local");
  w.key("model").string(model);
  w.key("object").string("chat.completion");
  write_usage(w, estimate);
  w.end_object();
  return std::move(w).take();
}

std::string local_answer_events(const std::string& model, std::uint64_t estimate, std::int64_t created,
                                bool include_usage) {
  // One event: the members every chunk carries, around its own "choices" and "usage".
  auto event = [&](auto&& choices, bool with_usage) {
    JsonWriter w;
    w.begin_object();
    w.key("choices").begin_array();
    choices(w);
    w.end_array();
    w.key("created").number(created);
    w.key("id").string("quorvane-local");
    w.key("model").string(model);
    w.key("object").string("chat.completion.chunk");
    if (with_usage) write_usage(w, estimate);
    w.end_object();
    return "data: " + std::move(w).take() + "\n\n";
  };
  std::string out = event(
      [](JsonWriter& w) {
        w.begin_object();
        w.key("delta").begin_object().key("content").string(kSentence).key("role").string("assistant").end_object();
        w.key("finish_reason").null();
        w.key("index").number(0);
        w.end_object();
      },
      false);
  out += event(
      [](JsonWriter& w) {
        w.begin_object();
        w.key("delta").begin_object().end_object();
        w.key("finish_reason").string("stop");
        w.key("index").number(0);
        w.end_object();
      },
      false);
  if (include_usage) out += event([](JsonWriter&) {}, true);
  out += "data: [DONE]\n\n";
  return out;
}

std::optional<std::string> with_top_level_model(std::string_view json, std::string_view model) {
  // The parser reads the keys as a client's parser would (escapes decoded, each of duplicate keys
  // in source order); the cursor stepped beside it finds where each value's bytes lie.
  JsonParserLease parser;
  const simdjson::padded_string padded(json);
  simdjson::dom::element doc;
  simdjson::dom::object object;
  if (parser->parse(padded).get(doc) != simdjson::SUCCESS || doc.get_object().get(object) != simdjson::SUCCESS)
    return std::nullopt;
  json_source::RawCursor raw(json);
  raw.enter();
  // Every top-level "model" is rewritten: a parser that keeps the last of duplicate keys must not
  // find the local model's name either.
  std::string out;
  std::size_t copied = 0;  // json[0, copied) is in `out`
  std::string_view key;
  for (const simdjson::dom::key_value_pair member : object) {
    raw.next_member(key);
    const std::size_t at = raw.offset();
    const std::string_view value = raw.skip_value();
    if (member.key != "model") continue;
    if (!member.value.is_string()) return std::nullopt;
    out.append(json.substr(copied, at - copied));
    append_json_string(out, model);
    copied = at + value.size();
  }
  if (copied == 0) return std::nullopt;  // no "model" (a member's value never starts the text)
  out.append(json.substr(copied));
  return out;
}

namespace {

// An answer given here, not by the fallback forward.
ChatAnswer local_only(tl::expected<HttpResponse, Error> response) {
  return ChatAnswer{std::move(response), ChatRoute::LocalOnly, std::nullopt};
}

}  // namespace

Awaitable<ChatAnswer> answer_locally(ChatCompletionRequest request, std::string body, ClientHeaders client,
                                     std::shared_ptr<const AppState> state) {
  const std::uint64_t estimate = estimate_prompt_tokens(request.messages);
  const bool stream = request.stream.value_or(false);
  if (!state->local_model) {
    add_local_answer(*state, estimate);
    const std::int64_t created = now_seconds();
    if (!stream)
      co_return local_only(HttpResponse::json(200, local_answer_body(state->config.llm.model, estimate, created)));
    HttpResponse response = sse_response(200);
    const bool usage = request.stream_options && request.stream_options->include_usage;
    response.body = local_answer_events(state->config.llm.model, estimate, created, usage);
    co_return local_only(std::move(response));
  }

  // The local model gets the client's request, its bytes as they came but for the model.
  std::string local_body;
  if (auto renamed = with_top_level_model(body, state->config.llm.model)) {
    local_body = std::move(*renamed);
  } else {
    ChatCompletionRequest local = request;
    local.model = state->config.llm.model;
    local_body = write_chat_request(local);
  }
  const Upstream& model = *state->local_model;

  if (stream) {
    auto opened = co_await model.open_chat_stream(std::move(local_body), ClientHeaders{});
    record_exchange(*state->stats, Peer::LocalModel, opened);
    note_reachability(*state, opened);
    std::string failure;
    if (!opened)
      failure = opened.error().text();
    else if (!is_success_status(opened->status()))
      failure = fmt::format("status {}", opened->status());
    if (!failure.empty()) {
      log::warn(kTarget, "Local model failed before answering ({}); forwarding upstream", failure);
      co_return co_await forward_as_fallback(std::move(request), std::move(body), std::move(client), state,
                                             ChatRoute::LocalOnly);
    }
    HttpResponse response = sse_response(opened->status());
    response.stream = std::make_unique<LocalModelStream>(request.model, std::move(*opened), state, estimate);
    co_return local_only(std::move(response));
  }

  auto sent = co_await model.send_chat(std::move(local_body), ClientHeaders{});
  record_exchange(*state->stats, Peer::LocalModel, sent);
  note_reachability(*state, sent);
  if (!sent && sent.error().after_head) {
    log::error(kTarget, "Local model answer broke off (model={}): {}", request.model, error_chain(sent.error()));
    co_return local_only(
        tl::unexpected(Error::upstream("Failed to read local model response: " + sent.error().text())));
  }
  std::string failure;
  if (!sent)
    failure = sent.error().text();
  else if (!is_success_status(sent->status))
    failure = fmt::format("status {}", sent->status);
  if (!failure.empty()) {
    log::warn(kTarget, "Local model failed before answering ({}); forwarding upstream", failure);
    co_return co_await forward_as_fallback(std::move(request), std::move(body), std::move(client), state,
                                           ChatRoute::LocalOnly);
  }
  std::string answer = std::move(sent->body);
  // What is not a JSON object is no answer to give a client as one: the local model failed.
  auto usage = read_token_usage(answer);
  const std::size_t open = answer.find_first_not_of(" \t\r\n");
  if (!usage || open == std::string::npos || answer[open] != '{') {
    log::warn(kTarget, "Local model failed before answering (its answer is not a JSON object); forwarding upstream");
    co_return co_await forward_as_fallback(std::move(request), std::move(body), std::move(client), state,
                                           ChatRoute::LocalOnly);
  }
  if (auto renamed = with_top_level_model(answer, request.model)) answer = std::move(*renamed);
  add_local_answer(*state, usage->prompt_tokens ? *usage->prompt_tokens : estimate);
  co_return local_only(HttpResponse::json(sent->status, std::move(answer)));
}

}  // namespace quorvane
