#pragma once
// The configuration: one YAML file read once at start-up, never reloaded. Eight sections, each a
// plain record whose default constructor yields the section defaults. Fields are named after
// their YAML keys with hyphens written as underscores.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "error/config_error.hpp"

namespace quorvane {

std::string default_bind();
std::string default_upstream_url();
std::string default_llm_endpoint();
std::string default_model();
std::string default_ocr_engine();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_ignored_directories();
std::vector<std::string> default_allowed_commands();
std::string default_cache_dir();
std::string default_log_level();
std::string default_log_format();

struct ServerConfig {
  std::string bind = default_bind();
  std::string upstream_url = default_upstream_url();
  std::uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;
  // The largest request body accepted, in MiB (1 to 1024): agents send screenshots.
  std::uint64_t max_body_mb = 2;
  // The largest whole (non-streamed) answer accepted from the upstream or the local model, in MiB
  // after decoding (1 to 4096); a larger one is cut and its client gets 502.
  std::uint64_t max_response_mb = 64;
  // Worker threads, each with its own event loop; 0 means one per processor core.
  std::uint64_t workers = 0;
  // Whether the outgoing client offers HTTP/2 to HTTPS upstreams.
  bool upstream_http2 = true;
  // What /v1/models lists: "local" (the local model), "upstream" (the upstream's list, relayed)
  // or "both" (the upstream's list with the local model added once).
  std::string models = "local";
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct LlmConfig {
  std::string endpoint = default_llm_endpoint();
  std::string model = default_model();
  std::uint64_t max_context = 8192;
  float temperature = 0.1f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1f;
  std::uint64_t timeout_secs = 30;
  friend bool operator==(const LlmConfig&, const LlmConfig&) = default;
};

struct RoutingConfig {
  // When the section is present but a list key is missing, that list is empty (see the loader).
  std::vector<std::string> local_only_intents{"SHELL", "META"};
  std::vector<std::string> remote_only_intents{"ARCHITECTURE", "EXPLORATION"};
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;
  // Streamed requests are classified and routed like the others (else they go upstream as sent).
  bool classify_streams = false;
  // What answers a local_only request: "model" (the local LLM server; the upstream when it is not
  // there or fails before answering) or "fixed" (a fixed sentence).
  std::string local_answer = "model";
  // Classifications remembered by the text of the latest user message; 0 entries: none.
  std::uint64_t classification_cache_entries = 0;
  std::uint64_t classification_cache_ttl_secs = 300;
  friend bool operator==(const RoutingConfig&, const RoutingConfig&) = default;
};

struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;
  friend bool operator==(const TextCompressionConfig&, const TextCompressionConfig&) = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = default_ocr_engine();
  float ocr_fallback_threshold = 0.3f;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = default_allowed_extensions();
  std::vector<std::string> ignored_directories = default_ignored_directories();
  friend bool operator==(const ImagePipelineConfig&, const ImagePipelineConfig&) = default;
};

struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = default_allowed_commands();
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  std::vector<std::string> require_confirmation_for{"rm"};
  friend bool operator==(const ToolExecutionConfig&, const ToolExecutionConfig&) = default;
};

struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;
  std::string cache_dir = default_cache_dir();
  friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

struct LoggingConfig {
  std::string level = default_log_level();
  std::string format = default_log_format();
  std::optional<std::string> file;
  bool include_request_id = true;
  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

// Which search candidate supplied the configuration, for the start-up log lines.
struct ConfigSource {
  enum class Origin { Given, Default, User };
  Origin origin = Origin::Given;
  std::filesystem::path path;
};

// The per-user configuration file: "$XDG_CONFIG_HOME/quorvane/config.yaml" when XDG_CONFIG_HOME
// is absolute, else "$HOME/.config/quorvane/config.yaml"; nullopt without a home directory.
std::optional<std::filesystem::path> user_config_file();

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution;
  CacheConfig cache;
  LoggingConfig logging;
  // What start-up logs at WARN about the file, one line each: keys it names that no longer do
  // anything (their values are not looked at, so any value passes).
  std::vector<std::string> warnings;

  // Searches for the file (the given path, then "config/default.yaml", then the per-user
  // "quorvane/config.yaml"), then loads the first candidate that exists.
  // `source`, when given, receives the candidate actually used. Nothing is logged here: the
  // caller logs the fallback lines once log output exists.
  static tl::expected<Config, ConfigError> load(const std::filesystem::path& path, ConfigSource* source = nullptr);
  // Reads, parses and validates one file.
  static tl::expected<Config, ConfigError> load_from_file(const std::filesystem::path& path);
  // Parses and validates YAML text; the parsing half of `load_from_file`.
  static tl::expected<Config, ConfigError> from_yaml(std::string_view text);

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace quorvane
