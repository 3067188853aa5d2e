/*
 * Takes one request through classification, routing, command proposals or compression, and image
 * verdicts, then gathers everything into one result. Within process the classification is the only
 * awaited step; the route drawn from it decides what happens to the messages, and the rest runs
 * straight through. classify_intent puts the cache in front of the model call and the keyword
 * classifier behind it, so a failed call still yields a classification to route by.
 */
#include "pipeline/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "http/async.hpp"
#include "intent/fast_classifier.hpp"
#include "llm/llm_client.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane {

namespace {

constexpr std::string_view kTarget = log::targets::kPipeline;

}  // namespace

// The parts are built from config_, not from the parameter, which has been moved from by then.
// This relies on config_ being declared first in the class, since members are initialised in
// declaration order.
Pipeline::Pipeline(Config config, LlmClient llm)
    : config_(std::move(config)),
      classifier_(std::move(llm), config_.routing),
      image_processor_(config_.image_pipeline),
      tool_preselector_(config_.tool_execution),
      compressor_(config_.text_compression) {
  // The lifetime is capped at 100 years of 365 days, 3,153,600,000 seconds. The cache compares it
  // with a steady_clock difference; in nanoseconds the cap is about 3.15e18, below the signed
  // 64-bit limit of about 9.22e18, while a much larger setting would overflow in that conversion.
  if (config_.routing.classification_cache_entries > 0)
    cache_ = std::make_unique<ClassificationCache>(
        static_cast<std::size_t>(config_.routing.classification_cache_entries),
        std::chrono::seconds(static_cast<std::int64_t>(
            std::min<std::uint64_t>(config_.routing.classification_cache_ttl_secs, 100ull * 365 * 24 * 3600))));
}

tl::expected<std::shared_ptr<const Pipeline>, Error> Pipeline::create(Config config) {
  auto llm = LlmClient::create(config.llm);
  if (!llm) return tl::unexpected(std::move(llm.error()));
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<const Pipeline>(new Pipeline(std::move(config), std::move(*llm)));
}

Awaitable<Pipeline::Result> Pipeline::process(ProcessRequest request,
                                              std::chrono::steady_clock::duration* classified_in) const {
  const auto started = std::chrono::steady_clock::now();

  log::info(kTarget, "Stage 1: Intent Classification");
  const auto classifying = std::chrono::steady_clock::now();
  IntentClassification classification = co_await classify_intent(request.messages);
  if (classified_in != nullptr) *classified_in = std::chrono::steady_clock::now() - classifying;

  const Route route = classifier_.make_routing_decision(classification);

  std::vector<LocalCommand> local_commands;
  // Reads request.messages, so it has to come before the move below hands them on.
  if (route == Route::LocalOnly) local_commands = tool_preselector_.select(classification, request.messages);

  std::vector<ChatMessage> messages;
  if (route == Route::LocalThenRemote || route == Route::RemoteOnly) {
    log::info(kTarget, "Stage 2-4: Context Compression & Prompt Engineering");
    messages = compress_context(request.messages);
  } else {
    messages = std::move(request.messages);
  }

  std::vector<ImageProcessingResult> image_results;
  if (config_.image_pipeline.enabled && !request.images.empty()) {
    log::info(kTarget, "Stage 5-8: Image Processing ({} images)", request.images.size());
    image_results = process_images(request.images);
  }

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Logged before the classification is moved into the result.
  log::info(kTarget, "Pipeline completed in {}ms, intent={}, route={}", elapsed.count(), classification.intent, route);

  PipelineResult result = PipelineResult::make(std::move(classification), std::move(messages), std::move(image_results),
                                               std::move(local_commands), route);
  result.tools = std::move(request.tools);
  co_return result;
}

Awaitable<IntentClassification> Pipeline::classify_intent(const std::vector<ChatMessage>& messages) const {
  std::string text;
  if (cache_) {
    if (const ChatMessage* user = latest_user_message(messages)) text = user->content.text_content();
    // The cache locks only inside find and insert, not across the await. Two requests with the
    // same new text may therefore both miss and both call the model; the later insert replaces the
    // earlier one.
    if (auto hit = cache_->find(text)) {
      log::debug(kTarget, "Classification cache hit: intent={}, confidence={}", hit->intent, hit->confidence);
      co_return std::move(*hit);
    }
  }
  auto classified = co_await classifier_.classify(messages);
  IntentClassification result;
  if (classified) {
    result = std::move(*classified);
  } else {
    log::warn(kTarget, "LLM classification failed: {}, falling back to fast classifier", classified.error().text());
    result = FastClassifier::classify_fast(messages);
  }
  // The keyword classifier's answer is remembered too: a task keeps its route even when the
  // local model fails partway through.
  if (cache_) cache_->insert(text, result);
  co_return result;
}

std::vector<ImageProcessingResult> Pipeline::process_images(const std::vector<ImageInput>& images) const {
  std::vector<ImageProcessingResult> results;
  results.reserve(images.size());
  for (const auto& image : images) results.push_back(image_processor_.process_image(image));
  return results;
}

std::vector<ChatMessage> Pipeline::compress_context(const std::vector<ChatMessage>& messages) const {
  return compressor_.compress_messages(messages);
}

}  // namespace quorvane
