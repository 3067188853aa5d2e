#pragma once
// The decision core of the proxy: for one chat request it classifies the user's intent (the local
// LLM first, the keyword classifier when that fails), chooses a route and prepares what the route
// needs: proposed commands for a local answer, compressed messages for a remote one, a verdict per
// image. Acting on the result (answering, forwarding) is the caller's business; nothing here talks
// to the remote upstream or rewrites the request beyond the compression.
//
// Built once from a Config and immutable afterwards (but for the classification cache), so any
// number of requests on any threads may run `process` at once. Not copyable: a second pipeline is built with `create`
// from config(), and so gets its own connection pool to the local LLM server.
//
// Log lines go to "quorvane::pipeline" at INFO: "Stage 1: Intent Classification", "Stage 2-4:
// Context Compression & Prompt Engineering" (remote routes), "Stage 5-8: Image Processing ({n}
// images)" (stage enabled and images given), "Pipeline completed in {ms}ms, intent={intent},
// route={route}"; and at WARN the fallback to the keyword classifier.
//
// Shared state: only the classification cache, which has a lock of its own.

#include <chrono>
#include <memory>
#include <vector>

#include <tl/expected.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "http/async.hpp"
#include "intent/intent_classifier.hpp"
#include "pipeline/classification_cache.hpp"
#include "pipeline/context_compressor.hpp"
#include "pipeline/image_processor.hpp"
#include "pipeline/tool_preselector.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace quorvane {

class Pipeline {
 public:
  using Result = tl::expected<PipelineResult, Error>;

  // Builds the LLM client from the "llm" section first; its failure (Config(Validation)) is
  // returned and nothing else is built. No network traffic.
  static tl::expected<std::shared_ptr<const Pipeline>, Error> create(Config config);

  // Classification, routing, then per route: local commands (local_only), compressed messages
  // (local_then_remote, remote_only; the other routes hand the messages back as given), image
  // verdicts (when the image stage is enabled); the tools are handed back untouched. A failed LLM
  // classification is no failure of the pipeline.
  // `classified_in`, when given, receives how long the classification took (the LLM's answer, or
  // its failure and the keyword classifier's, or the cache's). The pipeline must outlive the call.
  Awaitable<Result> process(ProcessRequest request, std::chrono::steady_clock::duration* classified_in = nullptr) const;

  // The LLM's classification, or the keyword classifier's after a WARN line when that fails.
  // With the classification cache on (`routing.classification-cache-entries`), a latest user
  // message classified within the cache's lifetime gets the same classification again, without
  // a call (a DEBUG line says so). `messages` must outlive the call.
  Awaitable<IntentClassification> classify_intent(const std::vector<ChatMessage>& messages) const;

  // One verdict per image, in input order.
  std::vector<ImageProcessingResult> process_images(const std::vector<ImageInput>& images) const;
  // Every user message flattened to plain text and cut to the line limit; other roles copied.
  std::vector<ChatMessage> compress_context(const std::vector<ChatMessage>& messages) const;

  const Config& config() const { return config_; }
  const IntentClassifier& classifier() const { return classifier_; }

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

 private:
  Pipeline(Config config, LlmClient llm);

  Config config_;
  IntentClassifier classifier_;
  ImageProcessor image_processor_;
  ToolPreSelector tool_preselector_;
  ContextCompressor compressor_;
  std::unique_ptr<ClassificationCache> cache_;  // null when off
};

}  // namespace quorvane
