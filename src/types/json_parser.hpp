#pragma once
// The JSON parser a thread reads documents with. simdjson's DOM parser keeps the buffers of the
// largest document it has read, so that the next one needs no allocation; one parser per thread
// makes that pay. A single huge document (an upstream's answer of a gigabyte) would then stay
// resident for good, so a parser that has grown past kKeptCapacity is let go when its lease ends
// and the thread starts afresh.
//
// Thread safety: a lease belongs to the thread that took it; the elements a parse returns are
// valid while the lease lives and until the next parse with it. A lease taken while another is
// held on the same thread gets a parser of its own.

#include <cstddef>
#include <memory>
#include <string>

#include <simdjson.h>

namespace quorvane {

class JsonParserLease {
 public:
  // Documents up to this size are read without allocating after the first.
  static constexpr std::size_t kKeptCapacity = std::size_t{1} * 1024 * 1024;

  JsonParserLease();
  ~JsonParserLease();
  JsonParserLease(const JsonParserLease&) = delete;
  JsonParserLease& operator=(const JsonParserLease&) = delete;

  simdjson::dom::parser& operator*() { return *parser_; }
  // Parses `text` where it lies, growing only its capacity for the parser's padding.
  simdjson::simdjson_result<simdjson::dom::element> parse_in_place(std::string& text);
  simdjson::dom::parser* operator->() { return parser_; }

 private:
  simdjson::dom::parser* parser_;
  std::unique_ptr<simdjson::dom::parser> nested_;  // when the thread's parser is leased already
};

}  // namespace quorvane
