#include "config/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <libfyaml.h>
#include <simdjson.h>

#include "config/yaml_core.hpp"
#include "types/ascii.hpp"
#include "types/escape.hpp"

namespace quorvane {

std::string default_bind() { return "127.0.0.1:8080"; }
std::string default_upstream_url() { return "https://api.openai.com/v1"; }
std::string default_llm_endpoint() { return "http://localhost:8081/v1/chat/completions"; }
std::string default_model() { return "qwen2-vl-7b-instruct-q4_k_m"; }
std::string default_ocr_engine() { return "tesseract"; }
std::vector<std::string> default_allowed_extensions() { return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}; }
std::vector<std::string> default_ignored_directories() {
  return {"assets", "icons", "images", "img", "static", "public"};
}
std::vector<std::string> default_allowed_commands() {
  return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}
std::string default_cache_dir() { return ".cache/quorvane"; }
std::string default_log_level() { return "info"; }
std::string default_log_format() { return "pretty"; }

namespace {

// ---------------------------------------------------------------------------------------------
// File system

// Existence means "metadata can be read": a dangling link or an unreadable directory on the way
// counts as absent, so the search moves on instead of failing.
bool entry_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      *found->pw_dir != '\0')
    return found->pw_dir;
  return std::nullopt;
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), as the JSON parser
// checks it.
bool is_valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

tl::expected<std::string, IoError> read_text_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(IoError::from_errno(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  struct stat st;
  if (::fstat(fd, &st) != 0) return tl::unexpected(IoError::from_errno(errno));
  // Opening a directory read-only succeeds; reading it would fail later with the same errno.
  if (S_ISDIR(st.st_mode)) return tl::unexpected(IoError::from_errno(EISDIR));

  std::string text;
  if (S_ISREG(st.st_mode) && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return tl::unexpected(IoError::other("stream did not contain valid UTF-8"));
  return text;
}

// ---------------------------------------------------------------------------------------------
// Fields: each record field is filled by a typed reader from a node resolved by the core schema.

using yaml::describe;
using yaml::parse_float;
using yaml::parse_int;
using yaml::Position;
using yaml::position_of;
using yaml::resolve;
using yaml::Value;

// Narrowing a finite double outside the float range is undefined behaviour, so saturate.
float narrow_to_f32(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (d > kMax) return std::numeric_limits<float>::infinity();
  if (d < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// One value being read into a record field: its dotted YAML path for messages and where to
// point at. A value without a position of its own (a collection, an empty value) borrows
// the position of its key. `warnings` collects the configuration's warnings.
struct Field {
  std::string path;
  fy_node* node;
  Position pos;
  std::vector<std::string>* warnings;
};

using Read = tl::expected<void, YamlError>;

tl::unexpected<YamlError> field_error(const Field& f, std::string what) {
  std::string message = f.path.empty() ? std::move(what) : fmt::format("{}: {}", f.path, what);
  return tl::unexpected(yaml::error_at(std::move(message), f.pos));
}

tl::unexpected<YamlError> type_error(const Field& f, const Value& v, std::string_view expected) {
  return field_error(f, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// Text fields take any non-null scalar as written: `model: 7` means the model named "7".
Read read(const Field& f, std::string& out) {
  Value v = resolve(f.node);
  if (v.kind == Value::Kind::Null || v.kind == Value::Kind::Sequence || v.kind == Value::Kind::Mapping)
    return type_error(f, v, "a string");
  out.assign(v.text);
  return {};
}

Read read(const Field& f, std::optional<std::string>& out) {
  if (resolve(f.node).kind == Value::Kind::Null) {
    out.reset();
    return {};
  }
  std::string text;
  if (auto r = read(f, text); !r) return r;
  out = std::move(text);
  return {};
}

Read read(const Field& f, bool& out) {
  Value v = resolve(f.node);
  if (v.kind != Value::Kind::Bool) return type_error(f, v, "a boolean");
  out = v.boolean;
  return {};
}

template <class T>
requires std::unsigned_integral<T> &&(!std::same_as<T, bool>)Read read(const Field& f, T& out) {
  constexpr int kBits = std::numeric_limits<T>::digits;
  const std::string expected = fmt::format("u{}", kBits);
  Value v = resolve(f.node);
  if (v.kind != Value::Kind::Int) return type_error(f, v, expected);
  auto parsed = parse_int(v.text);
  if (!parsed || parsed->negative || parsed->magnitude > std::numeric_limits<T>::max())
    return field_error(f, fmt::format("invalid value: {}, expected {}", describe(v), expected));
  out = static_cast<T>(parsed->magnitude);
  return {};
}

Read read(const Field& f, float& out) {
  Value v = resolve(f.node);
  if (v.kind != Value::Kind::Float && v.kind != Value::Kind::Int) return type_error(f, v, "f32");
  if (v.kind == Value::Kind::Int) {
    // Integers beyond 64 bits are far beyond the float range anyway.
    auto parsed = parse_int(v.text);
    double d = parsed ? static_cast<double>(parsed->magnitude) : std::numeric_limits<double>::infinity();
    out = narrow_to_f32((parsed ? parsed->negative : v.text.starts_with('-')) ? -d : d);
  } else {
    out = narrow_to_f32(parse_float(v.text));
  }
  return {};
}

Read read(const Field& f, std::vector<std::string>& out) {
  Value v = resolve(f.node);
  if (v.kind != Value::Kind::Sequence) return type_error(f, v, "a sequence");
  std::vector<std::string> items;
  void* iter = nullptr;
  std::size_t index = 0;
  while (fy_node* item = fy_node_sequence_iterate(f.node, &iter)) {
    Position pos = position_of(item);
    Field item_field{fmt::format("{}[{}]", f.path, index++), item, pos.line != 0 ? pos : f.pos, f.warnings};
    if (auto r = read(item_field, items.emplace_back()); !r) return r;
  }
  out = std::move(items);
  return {};
}

template <class Record>
struct KeyRule {
  std::string_view key;
  Read (*read)(const Field&, Record&);
};

template <class Record, auto Member>
Read read_member(const Field& f, Record& record) {
  return read(f, record.*Member);
}

// Reads the mapping `f` into `record` key by key. Keys outside the schema (including the
// underscore spellings of real keys) are skipped without looking at their values.
template <class Record, std::size_t N>
Read read_mapping(const Field& f, Record& record, const KeyRule<Record> (&rules)[N], std::string_view expected) {
  Value v = resolve(f.node);
  if (v.kind != Value::Kind::Mapping) return type_error(f, v, expected);
  void* iter = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(f.node, &iter)) {
    fy_node* key = fy_node_pair_key(pair);
    if (key == nullptr || !fy_node_is_scalar(key)) continue;
    std::size_t len = 0;
    const char* data = fy_node_get_scalar(key, &len);
    std::string_view name = data != nullptr ? std::string_view(data, len) : std::string_view();
    for (const auto& rule : rules) {
      if (rule.key != name) continue;
      fy_node* value = fy_node_pair_value(pair);
      Position pos = position_of(value);
      if (pos.line == 0) pos = position_of(key);
      Field child{f.path.empty() ? std::string(name) : fmt::format("{}.{}", f.path, name), value, pos, f.warnings};
      if (auto r = rule.read(child, record); !r) return r;
      break;
    }
  }
  return {};
}

#define QV_KEY(Record, key, member) \
  KeyRule<Record> { key, &read_member<Record, &Record::member> }

// The key that chose between two outgoing clients, of which one is left: whatever it says, it is
// only warned about.
Read retired_upstream_client(const Field& f, ServerConfig&) {
  f.warnings->push_back(
      fmt::format("{} no longer selects anything: quorvane has one outgoing client; remove the key", f.path));
  return {};
}

const KeyRule<ServerConfig> kServerKeys[] = {
    QV_KEY(ServerConfig, "bind", bind),
    QV_KEY(ServerConfig, "upstream-url", upstream_url),
    QV_KEY(ServerConfig, "upstream-timeout-secs", upstream_timeout_secs),
    QV_KEY(ServerConfig, "sanitize-tools", sanitize_tools),
    QV_KEY(ServerConfig, "max-body-mb", max_body_mb),
    QV_KEY(ServerConfig, "max-response-mb", max_response_mb),
    QV_KEY(ServerConfig, "workers", workers),
    {"upstream-client", &retired_upstream_client},
    QV_KEY(ServerConfig, "upstream-http2", upstream_http2),
    QV_KEY(ServerConfig, "models", models),
};

const KeyRule<LlmConfig> kLlmKeys[] = {
    QV_KEY(LlmConfig, "endpoint", endpoint),
    QV_KEY(LlmConfig, "model", model),
    QV_KEY(LlmConfig, "max-context", max_context),
    QV_KEY(LlmConfig, "temperature", temperature),
    QV_KEY(LlmConfig, "top-p", top_p),
    QV_KEY(LlmConfig, "top-k", top_k),
    QV_KEY(LlmConfig, "repeat-penalty", repeat_penalty),
    QV_KEY(LlmConfig, "timeout-secs", timeout_secs),
};

const KeyRule<RoutingConfig> kRoutingKeys[] = {
    QV_KEY(RoutingConfig, "local-only-intents", local_only_intents),
    QV_KEY(RoutingConfig, "remote-only-intents", remote_only_intents),
    QV_KEY(RoutingConfig, "confidence-threshold", confidence_threshold),
    QV_KEY(RoutingConfig, "uncertain-fallback-to-remote", uncertain_fallback_to_remote),
    QV_KEY(RoutingConfig, "classify-streams", classify_streams),
    QV_KEY(RoutingConfig, "local-answer", local_answer),
    QV_KEY(RoutingConfig, "classification-cache-entries", classification_cache_entries),
    QV_KEY(RoutingConfig, "classification-cache-ttl-secs", classification_cache_ttl_secs),
};

const KeyRule<TextCompressionConfig> kTextCompressionKeys[] = {
    QV_KEY(TextCompressionConfig, "max-files-in-listing", max_files_in_listing),
    QV_KEY(TextCompressionConfig, "max-lines-per-file", max_lines_per_file),
    QV_KEY(TextCompressionConfig, "max-diff-hunks", max_diff_hunks),
    QV_KEY(TextCompressionConfig, "include-file-sizes", include_file_sizes),
    QV_KEY(TextCompressionConfig, "include-timestamps", include_timestamps),
};

const KeyRule<ImagePipelineConfig> kImagePipelineKeys[] = {
    QV_KEY(ImagePipelineConfig, "enabled", enabled),
    QV_KEY(ImagePipelineConfig, "max-dimension", max_dimension),
    QV_KEY(ImagePipelineConfig, "jpeg-quality", jpeg_quality),
    QV_KEY(ImagePipelineConfig, "strip-metadata", strip_metadata),
    QV_KEY(ImagePipelineConfig, "ocr-engine", ocr_engine),
    QV_KEY(ImagePipelineConfig, "ocr-fallback-threshold", ocr_fallback_threshold),
    QV_KEY(ImagePipelineConfig, "vision-caption-max-tokens", vision_caption_max_tokens),
    QV_KEY(ImagePipelineConfig, "drop-decorative", drop_decorative),
    QV_KEY(ImagePipelineConfig, "allowed-extensions", allowed_extensions),
    QV_KEY(ImagePipelineConfig, "ignored-directories", ignored_directories),
};

const KeyRule<ToolExecutionConfig> kToolExecutionKeys[] = {
    QV_KEY(ToolExecutionConfig, "enabled", enabled),
    QV_KEY(ToolExecutionConfig, "allowed-commands", allowed_commands),
    QV_KEY(ToolExecutionConfig, "command-timeout-sec", command_timeout_sec),
    QV_KEY(ToolExecutionConfig, "max-output-bytes", max_output_bytes),
    QV_KEY(ToolExecutionConfig, "require-confirmation-for", require_confirmation_for),
};

const KeyRule<CacheConfig> kCacheKeys[] = {
    QV_KEY(CacheConfig, "enabled", enabled),
    QV_KEY(CacheConfig, "ttl-minutes", ttl_minutes),
    QV_KEY(CacheConfig, "similarity-threshold", similarity_threshold),
    QV_KEY(CacheConfig, "image-hash-cache", image_hash_cache),
    QV_KEY(CacheConfig, "cache-dir", cache_dir),
};

const KeyRule<LoggingConfig> kLoggingKeys[] = {
    QV_KEY(LoggingConfig, "level", level),
    QV_KEY(LoggingConfig, "format", format),
    QV_KEY(LoggingConfig, "file", file),
    QV_KEY(LoggingConfig, "include-request-id", include_request_id),
};

#undef QV_KEY

// A present section starts from `start`, not from what the field held: a section written in
// the file replaces the whole default section.
template <class Record, std::size_t N>
Read read_section(const Field& f, Record& out, const KeyRule<Record> (&rules)[N], Record start) {
  if (auto r = read_mapping(f, start, rules, "a mapping"); !r) return r;
  out = std::move(start);
  return {};
}

// In a present routing or tool-execution section, a missing intent or confirmation list means
// "none", unlike a missing section, which keeps the built-in lists.
RoutingConfig routing_section_start() {
  RoutingConfig start;
  start.local_only_intents.clear();
  start.remote_only_intents.clear();
  return start;
}

ToolExecutionConfig tool_execution_section_start() {
  ToolExecutionConfig start;
  start.require_confirmation_for.clear();
  return start;
}

const KeyRule<Config> kSectionKeys[] = {
    {"server", [](const Field& f, Config& c) { return read_section(f, c.server, kServerKeys, {}); }},
    {"llm", [](const Field& f, Config& c) { return read_section(f, c.llm, kLlmKeys, {}); }},
    {"routing",
     [](const Field& f, Config& c) { return read_section(f, c.routing, kRoutingKeys, routing_section_start()); }},
    {"text-compression",
     [](const Field& f, Config& c) { return read_section(f, c.text_compression, kTextCompressionKeys, {}); }},
    {"image-pipeline",
     [](const Field& f, Config& c) { return read_section(f, c.image_pipeline, kImagePipelineKeys, {}); }},
    {"tool-execution",
     [](const Field& f, Config& c) {
       return read_section(f, c.tool_execution, kToolExecutionKeys, tool_execution_section_start());
     }},
    {"cache", [](const Field& f, Config& c) { return read_section(f, c.cache, kCacheKeys, {}); }},
    {"logging", [](const Field& f, Config& c) { return read_section(f, c.logging, kLoggingKeys, {}); }},
};

tl::expected<Config, YamlError> parse_config(std::string_view text) {
  auto doc = yaml::Document::load(text);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  Config config;
  fy_node* root = doc->root();
  // No document (an empty stream, or comments only), "---" alone or a bare "~": all defaults.
  if (resolve(root).kind == Value::Kind::Null) return config;
  Field top{"", root, position_of(root), &config.warnings};
  if (auto r = read_mapping(top, config, kSectionKeys, "a mapping of configuration sections"); !r)
    return tl::unexpected(r.error());
  return config;
}

// An http or https URL with a host: "https://api.example.com/v1", "http://127.0.0.1:8081/x". The
// scheme is matched case-insensitively; what follows the host is the client's business.
bool is_http_url_with_host(std::string_view url) {
  std::string_view rest;
  if (iequals(url.substr(0, 8), "https://"))
    rest = url.substr(8);
  else if (iequals(url.substr(0, 7), "http://"))
    rest = url.substr(7);
  else
    return false;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return false;
  std::string_view port = authority.substr(host.size());
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  port.remove_prefix(1);
  // "host:" with no digits is the default port, as URL parsers read it.
  return port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// A rule a loaded configuration broke: the key as written in YAML, what it must be, and an example.
struct Violation {
  std::string key;
  std::string rule;
  std::string fix = {};
};

std::optional<Violation> find_violation(const Config& c) {
  if (c.server.bind.empty()) return Violation{"server.bind", "must not be empty", "such as 127.0.0.1:8080"};
  if (!is_http_url_with_host(c.server.upstream_url))
    return Violation{"server.upstream-url", "must be an http or https URL with a host",
                     "such as https://api.openai.com/v1"};
  if (c.llm.endpoint.empty())
    return Violation{"llm.endpoint", "must not be empty", "such as http://127.0.0.1:8081/v1/chat/completions"};
  if (!is_http_url_with_host(c.llm.endpoint))
    return Violation{"llm.endpoint", "must be an http or https URL with a host",
                     "such as http://127.0.0.1:8081/v1/chat/completions"};
  // Written so that NaN, which compares false both ways, is rejected too.
  float threshold = c.routing.confidence_threshold;
  if (!(threshold >= 0.0f && threshold <= 1.0f))
    return Violation{"routing.confidence-threshold", "must be between 0.0 and 1.0"};
  if (c.image_pipeline.max_dimension == 0) return Violation{"image-pipeline.max-dimension", "must be greater than 0"};
  if (c.image_pipeline.jpeg_quality == 0 || c.image_pipeline.jpeg_quality > 100)
    return Violation{"image-pipeline.jpeg-quality", "must be between 1 and 100"};
  if (c.server.max_body_mb < 1 || c.server.max_body_mb > 1024)
    return Violation{"server.max-body-mb", "must be between 1 and 1024"};
  if (c.server.max_response_mb < 1 || c.server.max_response_mb > 4096)
    return Violation{"server.max-response-mb", "must be between 1 and 4096"};
  if (c.server.workers > 256) return Violation{"server.workers", "must be at most 256"};
  if (c.server.models != "local" && c.server.models != "upstream" && c.server.models != "both")
    return Violation{"server.models", "must be \"local\", \"upstream\" or \"both\""};
  if (c.routing.local_answer != "fixed" && c.routing.local_answer != "model")
    return Violation{"routing.local-answer", "must be \"fixed\" or \"model\""};
  if (c.routing.classification_cache_entries > 1'000'000)
    return Violation{"routing.classification-cache-entries", "must be at most 1000000"};
  if (c.logging.format != "pretty" && c.logging.format != "json")
    return Violation{"logging.format", "must be \"pretty\" or \"json\""};
  return std::nullopt;
}

// The error of a broken rule. Its message names the key with underscores, as these messages
// always have; the key itself, as written in the file, goes with it for the hint line.
ConfigError validation_error(Violation v) {
  std::string field = v.key;
  std::replace(field.begin(), field.end(), '-', '_');
  return ConfigError::validation(fmt::format("{} {}", field, v.rule), std::move(v.key), std::move(v.fix));
}

}  // namespace

std::optional<std::filesystem::path> user_config_file() {
  auto home = home_directory();
  if (!home) return std::nullopt;
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute())
    base = xdg;
  else
    base = *home / ".config";
  return base / "quorvane" / "config.yaml";
}

tl::expected<Config, ConfigError> Config::load(const std::filesystem::path& path, ConfigSource* source) {
  std::optional<ConfigSource> chosen;
  if (entry_exists(path)) {
    chosen = ConfigSource{ConfigSource::Origin::Given, path};
  } else if (std::filesystem::path fallback = "config/default.yaml"; entry_exists(fallback)) {
    chosen = ConfigSource{ConfigSource::Origin::Default, fallback};
  } else if (auto user = user_config_file(); user && entry_exists(*user)) {
    chosen = ConfigSource{ConfigSource::Origin::User, *user};
  }
  if (!chosen) {
    return tl::unexpected(ConfigError::not_found(fmt::format(
        "Configuration file not found: {}. Create one from config/default.yaml", diagnostic_quote(path.string()))));
  }
  if (source != nullptr) *source = *chosen;
  return load_from_file(chosen->path);
}

tl::expected<Config, ConfigError> Config::load_from_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return tl::unexpected(ConfigError::file_read(text.error()));
  return from_yaml(*text);
}

tl::expected<Config, ConfigError> Config::from_yaml(std::string_view text) {
  // The YAML reader can loop forever on malformed UTF-8 (a directive cut off mid-character), so
  // such text never reaches it.
  if (!is_valid_utf8(text)) return tl::unexpected(ConfigError::parse(YamlError{"invalid UTF-8 in the document"}));
  auto config = parse_config(text);
  if (!config) return tl::unexpected(ConfigError::parse(config.error()));
  if (auto violation = find_violation(*config)) return tl::unexpected(validation_error(std::move(*violation)));
  return std::move(*config);
}

}  // namespace quorvane
