#pragma once
// The records that carry a request through classification, routing and preprocessing. None of them
// travels over the network; `Intent` and `Route` appear by name in log lines, in the classification
// prompt and in the routing configuration.
//
// `Intent` and `Route` are small value classes around an enumeration, so that the values read as
// `Intent::Shell` and can be switched on, while parsing and naming stay with the type
// (`Intent::from_str`, `intent.name()`).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "types/chat.hpp"

namespace quorvane {

class Intent {
 public:
  enum Value : std::uint8_t { Shell, SimpleCode, Debug, Architecture, Exploration, Review, Meta, Vision, Unknown };

  constexpr Intent(Value v = Unknown) : value_(v) {}  // NOLINT: a value converts implicitly
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  // Upper-cases the whole text (full Unicode mapping: "ß" becomes "SS"; nothing trimmed) and
  // compares it exactly with the names; "SIMPLECODE" is accepted for SIMPLE_CODE. Anything else,
  // "UNKNOWN" included, gives Unknown. Never fails.
  static Intent from_str(std::string_view text);

  // "SHELL", "SIMPLE_CODE", "DEBUG", "ARCHITECTURE", "EXPLORATION", "REVIEW", "META", "VISION",
  // "UNKNOWN".
  std::string_view name() const;

  // Every value, in declaration order.
  static constexpr std::array<Value, 9> all() {
    return {Shell, SimpleCode, Debug, Architecture, Exploration, Review, Meta, Vision, Unknown};
  }

 private:
  Value value_;
};

class Route {
 public:
  // Cached is never chosen by the routing decision; the request path still handles it.
  enum Value : std::uint8_t { LocalOnly, LocalThenRemote, RemoteOnly, Cached };

  constexpr Route(Value v = RemoteOnly) : value_(v) {}  // NOLINT: a value converts implicitly
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  // "local_only", "local_then_remote", "remote_only", "cached".
  std::string_view name() const;

 private:
  Value value_;
};

// What either classifier concludes about a request.
struct IntentClassification {
  Intent intent = Intent::Unknown;
  float confidence = 0.0f;  // not bounded to [0, 1]
  std::string reasoning;
  std::optional<std::string> sub_intent;  // only the LLM classifier gives one
  friend bool operator==(const IntentClassification&, const IntentClassification&) = default;
};

// One shell command proposed for a local answer.
struct LocalCommand {
  std::string command;  // the program, e.g. "ls"
  std::vector<std::string> args;
  std::optional<std::string> working_dir;  // not set by any stage yet
  bool needs_confirmation = false;         // not set by any stage yet
  friend bool operator==(const LocalCommand&, const LocalCommand&) = default;
};

// One image handed to the image stage, which judges it by its path alone.
struct ImageInput {
  std::string path;                    // a file path or a URL
  std::optional<std::string> context;  // not read by any stage yet
  friend bool operator==(const ImageInput&, const ImageInput&) = default;
};

enum class ImageTransmission : std::uint8_t {
  Compressed,  // kept in the request, in compressed form
  Drop,        // left out (a decorative image)
};

struct ImageProcessingResult {
  std::string path;                           // the input's path
  std::string reason;                         // why this outcome was chosen
  std::optional<std::string> ocr_text;        // not produced by any stage yet
  std::optional<std::string> caption;         // not produced by any stage yet
  std::optional<std::string> processed_path;  // the reference passed on; absent for Drop
  ImageTransmission transmission = ImageTransmission::Compressed;
  friend bool operator==(const ImageProcessingResult&, const ImageProcessingResult&) = default;
};

// The input of the pipeline, taken by value: the caller moves the request's messages and tools in,
// and gets them back in the result.
struct ProcessRequest {
  std::vector<ChatMessage> messages;
  std::vector<ImageInput> images;
  std::optional<std::vector<Tool>> tools;  // absent when the client sent none; carried, read by no stage
  friend bool operator==(const ProcessRequest&, const ProcessRequest&) = default;
};

// The output of the pipeline. `local` is true exactly when `route` is LocalOnly; make() keeps the
// two in step.
struct PipelineResult {
  IntentClassification classification;
  std::vector<ChatMessage> messages;                 // to be forwarded in place of the client's messages
  std::vector<ImageProcessingResult> image_results;  // in input order; empty if images were not examined
  std::vector<LocalCommand> local_commands;
  bool local = false;
  Route route = Route::RemoteOnly;
  std::optional<std::vector<Tool>> tools;  // the request's, handed back as they came

  static PipelineResult make(IntentClassification classification, std::vector<ChatMessage> messages,
                             std::vector<ImageProcessingResult> image_results, std::vector<LocalCommand> local_commands,
                             Route route) {
    return {std::move(classification), std::move(messages),       std::move(image_results),
            std::move(local_commands), route == Route::LocalOnly, route};
  }
  friend bool operator==(const PipelineResult&, const PipelineResult&) = default;
};

}  // namespace quorvane

template <>
struct fmt::formatter<quorvane::Intent> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quorvane::Intent v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.name(), ctx);
  }
};

template <>
struct fmt::formatter<quorvane::Route> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quorvane::Route v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.name(), ctx);
  }
};
