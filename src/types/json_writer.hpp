#pragma once
// A small compact JSON writer: no whitespace between tokens, strings escaped per RFC 8259.
// The caller is responsible for well-formedness (a key before each object member, commas are
// inserted automatically). Writes into a std::string it owns.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/escape.hpp"  // append_json_string, for writers of JSON text by hand

namespace quorvane {

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& number(std::int64_t v);
  JsonWriter& number(std::uint64_t v);
  JsonWriter& number(int v) { return number(static_cast<std::int64_t>(v)); }
  JsonWriter& number(float v);   // shortest text that reads back as the same float
  JsonWriter& number(double v);  // shortest text that reads back as the same double
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  // Appends already-serialised JSON as one value.
  JsonWriter& raw(std::string_view json);
  // Appends already-serialised members (`"a":1,"b":2`) to the open object; nothing when empty.
  JsonWriter& raw_members(std::string_view members);

  const std::string& str() const& { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  // One entry per open container: true once it holds a member.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

}  // namespace quorvane
