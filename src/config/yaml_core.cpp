/*
 * Parses YAML text into one resolved libfyaml document and sorts its scalars into typed values by
 * the YAML 1.2 core schema. Document::load runs the parser, requires a single document, merges
 * in-place mappings and then lets libfyaml resolve the aliases. Diagnostics, parser and document
 * stay together in the returned Document, because the deleters of the later ones use the earlier
 * ones. A caller walks from root(), classifies a node with resolve, and passes integer or float
 * text to parse_int or parse_float. Failures come back as a YamlError with a position that counts
 * from one.
 */
#include "config/yaml_core.hpp"

#include <charconv>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <libfyaml.h>

#include "types/escape.hpp"

namespace quorvane::yaml {

namespace {

// libfyaml 0.7 leaves its indentation stack broken when it reports a tab used to indent a block
// entry ("? key:\t?"), and destroying that parser then crashes. Such a parser is kept, reachable,
// for the rest of the process: a few kilobytes once per document with that error.
bool parser_state_broken(fy_parser* p) {
  // The errors are reached through the parser's own configuration, so the diagnostics object must
  // still be alive when a parser is deleted.
  const fy_parse_cfg* cfg = fy_parser_get_cfg(p);
  if (cfg == nullptr || cfg->diag == nullptr) return false;
  void* iter = nullptr;
  while (fy_diag_error* e = fy_diag_errors_iterate(cfg->diag, &iter))
    if (e->msg != nullptr && std::string_view(e->msg) == "cannot use tab for indentation of block entry") return true;
  return false;
}

void keep_for_good(fy_parser* p) {
  static std::mutex mutex;
  // Allocated with new and never deleted, so no destructor runs at exit and the kept parsers stay
  // reachable. The mutex lets several threads load documents at once.
  static auto* kept = new std::vector<fy_parser*>;
  std::lock_guard lock(mutex);
  kept->push_back(p);
}

Position position_of_mark(const fy_mark* mark) {
  if (mark == nullptr || mark->line < 0 || mark->column < 0) return {};
  return {static_cast<std::size_t>(mark->line) + 1, static_cast<std::size_t>(mark->column) + 1};
}

// The first error libfyaml collected, in place of the text it would have printed to stderr.
YamlError collected_error(fy_diag* diag) {
  void* iter = nullptr;
  while (fy_diag_error* e = fy_diag_errors_iterate(diag, &iter)) {
    // Entries below error level are passed over, so the first real error is the one reported.
    if (e->type < FYET_ERROR) continue;
    std::string message = e->msg != nullptr ? e->msg : "invalid YAML";
    // libfyaml's text for a repeated key does not say which key it was; the token holds it, so the
    // message can name the field.
    if (message == "duplicate key" && e->fyt != nullptr) {
      std::size_t len = 0;
      const char* key = fy_token_get_text(e->fyt, &len);
      if (key != nullptr) message = fmt::format("duplicate field `{}`", std::string_view(key, len));
    }
    Position pos;
    // Unlike a mark, the line and column of a collected error are taken as they are, with nothing
    // added.
    if (e->line > 0 && e->column > 0) pos = {static_cast<std::size_t>(e->line), static_cast<std::size_t>(e->column)};
    return error_at(std::move(message), pos);
  }
  return error_at("invalid YAML", {});
}

// libfyaml resolves a merge key ("<<") only when its value is an alias or a list of aliases; a
// mapping written in place, or a list of them, it refuses. Those are merged here before it
// resolves the rest: the mapping's own keys win, then the merged mappings in list order.
void merge_inline_mappings(fy_document* doc, fy_node* node, int depth = 0) {
  // The depth limit bounds the recursion on deeply nested input; nodes below it are left as they
  // were.
  if (node == nullptr || depth > 256) return;
  void* it = nullptr;
  if (fy_node_get_type(node) == FYNT_SEQUENCE) {
    while (fy_node* item = fy_node_sequence_iterate(node, &it)) merge_inline_mappings(doc, item, depth + 1);
    return;
  }
  if (fy_node_get_type(node) != FYNT_MAPPING) return;
  fy_node_pair* merge = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(node, &it)) {
    // Values are merged first, so a mapping that is itself about to be merged has already had its
    // own in-place merges flattened. The pair found is only remembered here, since removing it
    // would disturb the iteration.
    merge_inline_mappings(doc, fy_node_pair_value(pair), depth + 1);
    fy_node* key = fy_node_pair_key(pair);
    std::size_t len = 0;
    // Only a plain << is a merge key; a quoted "<<" stays an ordinary key.
    const char* text = key != nullptr && fy_node_get_type(key) == FYNT_SCALAR && fy_node_get_style(key) == FYNS_PLAIN
                           ? fy_node_get_scalar(key, &len)
                           : nullptr;
    if (text != nullptr && std::string_view(text, len) == "<<") merge = pair;
  }
  if (merge == nullptr) return;
  fy_node* value = fy_node_pair_value(merge);
  std::vector<fy_node*> sources;
  if (value != nullptr && fy_node_get_type(value) == FYNT_MAPPING) {
    sources.push_back(value);
  } else if (value != nullptr && fy_node_get_type(value) == FYNT_SEQUENCE) {
    void* item_it = nullptr;
    while (fy_node* item = fy_node_sequence_iterate(value, &item_it)) {
      // This return comes before the node is changed, so the whole list reaches
      // fy_document_resolve intact.
      if (fy_node_get_type(item) != FYNT_MAPPING) return;  // aliases among them: libfyaml's part
      sources.push_back(item);
    }
  } else {
    return;  // an alias, or no mapping at all: libfyaml resolves or refuses it
  }
  std::vector<fy_node*> copies;
  copies.reserve(sources.size());
  // Copies are taken first because freeing the merge value below destroys the source mappings with
  // it.
  for (fy_node* source : sources) copies.push_back(fy_node_copy(doc, source));
  // Removing by key frees the pair and its key; the value comes back to be freed here.
  fy_node_free(fy_node_mapping_remove_by_key(node, fy_node_pair_key(merge)));
  for (fy_node* copy : copies) {
    void* pair_it = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(copy, &pair_it)) {
      fy_node* key = fy_node_pair_key(pair);
      // The lookup also sees keys appended from earlier copies, which gives the list its order:
      // {a: 1, <<: [{a: 2, b: 3}, {b: 4, c: 5}]} ends as a: 1, b: 3, c: 5.
      if (key != nullptr && fy_node_mapping_lookup_pair(node, key) != nullptr) continue;
      fy_node_mapping_append(node, fy_node_copy(doc, key), fy_node_copy(doc, fy_node_pair_value(pair)));
    }
    fy_node_free(copy);
  }
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  // Empty text fails, so a bare "0x", "0o" or "+" is not an integer.
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view strip_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

// A sign is accepted on decimals only, so "-0x1F" ends up a string. A leading zero does not mean
// octal: "010" is ten.
bool is_core_int(std::string_view s) {
  if (s.starts_with("0o")) return all_of(s.substr(2), is_oct);
  if (s.starts_with("0x")) return all_of(s.substr(2), is_hex);
  return all_of(strip_sign(s), is_dec);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float_number(std::string_view s) {
  s = strip_sign(s);
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && is_dec(s[i])) ++i;
    return i - start;
  };
  std::size_t whole = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t fraction = digits();
    // "5." and ".5" are numbers, a lone "." is not.
    if (whole == 0 && fraction == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Leftover characters refuse the text: "1.2.3" stops at its second dot.
  return i == s.size();
}

bool is_core_float_special(std::string_view s) {
  // Infinity may carry a sign, not-a-number may not: "-.inf" is a float, "-.nan" a string.
  std::string_view unsigned_part = strip_sign(s);
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") return true;
  return s == ".nan" || s == ".NaN" || s == ".NAN";
}

}  // namespace

Position position_of(fy_node* node) {
  // Sequences and mappings get the default Position; only scalars are located.
  if (node == nullptr || !fy_node_is_scalar(node)) return {};
  fy_token* token = fy_node_get_scalar_token(node);
  Position pos = token != nullptr ? position_of_mark(fy_token_start_mark(token)) : Position{};
  // The token of a quoted scalar starts after its opening quote; point at the quote instead.
  fy_node_style style = fy_node_get_style(node);
  if ((style == FYNS_SINGLE_QUOTED || style == FYNS_DOUBLE_QUOTED) && pos.column > 1) --pos.column;
  return pos;
}

YamlError error_at(std::string message, Position pos) { return YamlError{std::move(message), pos.line, pos.column}; }

// ---------------------------------------------------------------------------------------------
// Document

void Document::DiagDeleter::operator()(fy_diag* d) const { fy_diag_destroy(d); }

void Document::ParserDeleter::operator()(fy_parser* p) const {
  if (parser_state_broken(p))
    keep_for_good(p);
  else
    fy_parser_destroy(p);
}

// libfyaml destroys a parsed document through its parser, so the parser must outlive the document.
void Document::DocumentDeleter::operator()(fy_document* doc) const { fy_parse_document_destroy(parser, doc); }

// The parser is pointed at the caller's bytes, not at a copy, so the text must stay alive while
// the parser does.
tl::expected<Document, YamlError> Document::load(std::string_view text) {
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  // Errors are collected below; anything else libfyaml wants to say is dropped, never printed.
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  diag_cfg.level = FYET_ERROR;
  diag_cfg.colorize = false;
  // Declared before the parser and the document, so that an early return destroys the document
  // first, then the parser, then the diagnostics.
  DiagPtr diag(fy_diag_create(&diag_cfg));
  if (!diag) return tl::unexpected(error_at("cannot create the YAML diagnostics", {}));
  // Both collected_error and parser_state_broken read this list; without collection they would
  // find nothing.
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg parse_cfg{};
  // Resolving is not requested here, because merge_inline_mappings has to run before it.
  parse_cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
  parse_cfg.diag = diag.get();
  ParserPtr parser(fy_parser_create(&parse_cfg));
  if (!parser) return tl::unexpected(error_at("cannot create the YAML parser", {}));
  if (fy_parser_set_string(parser.get(), text.data(), text.size()) != 0)
    return tl::unexpected(collected_error(diag.get()));

  DocumentPtr doc(fy_parse_load_document(parser.get()), DocumentDeleter{parser.get()});
  if (doc == nullptr) {
    // A null document means either a failure or an empty stream; the error flags tell them apart.
    if (fy_parser_get_stream_error(parser.get()) || fy_diag_got_error(diag.get()))
      return tl::unexpected(collected_error(diag.get()));
    return Document(std::move(diag), std::move(parser), std::move(doc));  // an empty stream, or comments only
  }

  {
    // Parsing goes document by document, so this second load also brings out syntax errors that
    // follow the first document.
    DocumentPtr second(fy_parse_load_document(parser.get()), DocumentDeleter{parser.get()});
    if (fy_parser_get_stream_error(parser.get()) || fy_diag_got_error(diag.get()))
      return tl::unexpected(collected_error(diag.get()));
    if (second != nullptr) {
      fy_document_state* state = fy_document_get_document_state(second.get());
      Position pos = state != nullptr ? position_of_mark(fy_document_state_start_mark(state)) : Position{};
      return tl::unexpected(error_at("more than one document in the stream", pos));
    }
  }

  merge_inline_mappings(doc.get(), fy_document_root(doc.get()));
  if (fy_document_resolve(doc.get()) != 0) return tl::unexpected(collected_error(diag.get()));
  return Document(std::move(diag), std::move(parser), std::move(doc));
}

// The node belongs to the Document; an empty stream gives null, which resolve accepts.
fy_node* Document::root() const { return doc_ ? fy_document_root(doc_.get()) : nullptr; }

// ---------------------------------------------------------------------------------------------
// The core schema

Value resolve(fy_node* node) {
  if (node == nullptr) return {};
  if (fy_node_is_sequence(node)) return {Value::Kind::Sequence, {}};
  if (fy_node_is_mapping(node)) return {Value::Kind::Mapping, {}};

  std::size_t len = 0;
  const char* data = fy_node_get_scalar(node, &len);
  std::string_view text = data != nullptr ? std::string_view(data, len) : std::string_view();

  std::size_t tag_len = 0;
  const char* tag = fy_node_get_tag(node, &tag_len);
  // The string tag is the only one looked at: !!str 5 is a string, while other tags leave a plain
  // scalar to be judged by its text.
  bool str_tag = tag != nullptr && std::string_view(tag, tag_len) == "tag:yaml.org,2002:str";
  if (fy_node_get_style(node) != FYNS_PLAIN || str_tag) return {Value::Kind::String, text};

  // Empty plain text is what a key without a value has, as in "key:".
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")
    return {Value::Kind::Null, text};
  if (text == "true" || text == "True" || text == "TRUE") return {Value::Kind::Bool, text, true};
  if (text == "false" || text == "False" || text == "FALSE") return {Value::Kind::Bool, text, false};
  // Integers are tested first because "12" also matches the float pattern.
  if (is_core_int(text)) return {Value::Kind::Int, text};
  if (is_core_float_number(text) || is_core_float_special(text)) return {Value::Kind::Float, text};
  return {Value::Kind::String, text};
}

// Numbers are shown as they were written, so 0x10 is reported as integer `0x10`, not as 16.
std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return "unit value";
    case Value::Kind::Bool:
      return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::Int:
      return fmt::format("integer `{}`", v.text);
    case Value::Kind::Float:
      return fmt::format("floating point `{}`", v.text);
    case Value::Kind::String:
      return fmt::format("string {}", diagnostic_quote(v.text));
    case Value::Kind::Sequence:
      return "sequence";
    case Value::Kind::Mapping:
      return "map";
  }
  return "value";
}

// Returns sign and magnitude apart: "-42" gives negative and 42, "0x1F" gives 31. A value too
// large for the magnitude gives nullopt, even though resolve calls it an integer.
std::optional<IntValue> parse_int(std::string_view s) {
  IntValue out;
  int base = 10;
  if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else {
    out.negative = s.starts_with('-');
    s = strip_sign(s);
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out.magnitude, base);
  // from_chars is content with a valid prefix, so the end pointer is checked too: "12a" is
  // refused.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (out.magnitude == 0) out.negative = false;  // "-0" is zero
  return out;
}

// Expects text that resolve has already accepted as a number, since only the out-of-range error is
// handled.
double parse_float(std::string_view s) {
  std::string_view body = strip_sign(s);
  bool negative = s.starts_with('-');
  double magnitude = 0.0;
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    magnitude = std::numeric_limits<double>::infinity();
  } else if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  } else {
    // The sign was stripped because from_chars refuses a leading plus; it is put back at the end.
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    if (ec == std::errc::result_out_of_range) {
      // from_chars leaves the value alone here: too large is infinity, too small is zero.
      std::size_t e = body.find_first_of("eE");
      // The sign of the exponent decides: "1e-999" becomes zero and "1e999" infinity.
      bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
      magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
  }
  return negative ? -magnitude : magnitude;
}

}  // namespace quorvane::yaml
