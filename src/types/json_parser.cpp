/*
 * Lends each thread its one long-lived parser for the span of a lease, and gives a lease taken
 * meanwhile a heap parser of its own. Constructor and destructor agree through the thread-local
 * flag, so a lease has to end on the thread where it began.
 */
#include "types/json_parser.hpp"

#include <optional>

namespace quorvane {

namespace {

struct ThreadParser {
  std::optional<simdjson::dom::parser> parser;
  bool leased = false;
};

ThreadParser& thread_parser() {
  thread_local ThreadParser own;
  return own;
}

}  // namespace

JsonParserLease::JsonParserLease() {
  ThreadParser& own = thread_parser();
  if (own.leased) {
    nested_ = std::make_unique<simdjson::dom::parser>();
    parser_ = nested_.get();
    return;
  }
  own.leased = true;
  if (!own.parser) own.parser.emplace();
  parser_ = &*own.parser;
}

JsonParserLease::~JsonParserLease() {
  // The flag stays set here, because the outer lease still holds the thread's parser.
  if (nested_) return;
  ThreadParser& own = thread_parser();
  own.leased = false;
  if (own.parser->capacity() > kKeptCapacity) own.parser.reset();
}

simdjson::simdjson_result<simdjson::dom::element> JsonParserLease::parse_in_place(std::string& text) {
  // The last argument below tells simdjson not to copy the text, so the padding has to be there
  // beforehand.
  if (text.capacity() < text.size() + simdjson::SIMDJSON_PADDING)
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  return parser_->parse(text.data(), text.size(), false);
}

}  // namespace quorvane
