#pragma once
// YAML 1.2 as the configuration reads it. libfyaml builds the node tree, and everything it hands
// back is text; the core schema is applied here, so that a plain `8080` is an integer, `~` null
// and `"8080"` a string. libfyaml never prints: its first error becomes a YamlError with the
// position it gave.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "error/config_error.hpp"

struct fy_diag;
struct fy_document;
struct fy_node;
struct fy_parser;

namespace quorvane::yaml {

struct Position {
  std::size_t line = 0;  // 1-based; 0 when unknown
  std::size_t column = 0;
};

// Where `node` is written. Only scalars carry a token, a quoted one pointing at its opening quote;
// a collection, an empty value ("key:") or a null node has no position.
Position position_of(fy_node* node);

YamlError error_at(std::string message, Position pos);

// One parsed stream of at most one document, with its merge keys applied and its aliases resolved.
class Document {
 public:
  // `text` must be valid UTF-8: libfyaml can loop forever on malformed text. Fails on a syntax
  // error, on a second document, and on a merge key or alias that cannot be resolved.
  static tl::expected<Document, YamlError> load(std::string_view text);

  // Null when the stream holds no document (empty, or comments only).
  fy_node* root() const;

 private:
  struct DiagDeleter {
    void operator()(fy_diag* diag) const;
  };
  struct ParserDeleter {
    void operator()(fy_parser* parser) const;
  };
  // Documents belong to the parser that loaded them.
  struct DocumentDeleter {
    fy_parser* parser;
    void operator()(fy_document* doc) const;
  };
  using DiagPtr = std::unique_ptr<fy_diag, DiagDeleter>;
  using ParserPtr = std::unique_ptr<fy_parser, ParserDeleter>;
  using DocumentPtr = std::unique_ptr<fy_document, DocumentDeleter>;

  Document(DiagPtr diag, ParserPtr parser, DocumentPtr doc)
      : diag_(std::move(diag)), parser_(std::move(parser)), doc_(std::move(doc)) {}

  // Destroyed bottom up: the document before its parser, the parser before the diagnostics it
  // still reads when it is destroyed.
  DiagPtr diag_;
  ParserPtr parser_;
  DocumentPtr doc_;
};

// A node resolved by the core schema. Quoted and block scalars, and plain ones tagged !!str, are
// always strings; a null node is Null.
struct Value {
  enum class Kind { Null, Bool, Int, Float, String, Sequence, Mapping };
  Kind kind = Kind::Null;
  std::string_view text;  // the scalar as written; empty for collections
  bool boolean = false;
};

Value resolve(fy_node* node);

// A value in the words of the invalid-type texts: "integer `7`", "string \"x\"", "map", ….
std::string describe(const Value& v);

// The magnitude of a core-schema integer and its sign ("-0" is not negative); nullopt when it
// does not fit 64 bits.
struct IntValue {
  bool negative = false;
  std::uint64_t magnitude = 0;
};
std::optional<IntValue> parse_int(std::string_view s);

// The value of a core-schema float: infinities and NaN as spelled by the schema, finite numbers
// rounded to the nearest double, overflowing to infinity and underflowing to zero.
double parse_float(std::string_view s);

}  // namespace quorvane::yaml
