/*
 * Builds JSON text by appending to one string. Values and keys pass through `before_value`, which
 * decides whether a comma is due from a stack with one flag per open container and from whether a
 * key was just written. Begin and end calls must pair up, since the end calls pop that stack
 * unchecked.
 */
#include "types/json_writer.hpp"

#include <charconv>
#include <cmath>

namespace quorvane {

namespace {
template <class F>
void append_float(std::string& out, F v) {
  if (!std::isfinite(v)) {  // JSON has no NaN or infinity
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  // Integral values are written without a fraction ("1", "0"), which still reads back exactly.
}
}  // namespace

// Needs an open container, whose flag it reads and sets. After `{"x":1`, the text `"a":2` gives
// `{"x":1,"a":2`, and a later key gets its comma.
JsonWriter& JsonWriter::raw_members(std::string_view members) {
  if (members.empty()) return *this;
  if (has_member_.back()) out_.push_back(',');
  has_member_.back() = true;
  out_ += members;
  return *this;
}

// For key, number, key: the first key sets the container's flag, the number only clears
// `after_key_`, and the second key finds the flag set and writes the comma. At the top level no
// separator is written.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) out_.push_back(',');
    has_member_.back() = true;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed after `before_value`, which has to mark the parent's flag and not this new one.
  has_member_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  has_member_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_member_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  has_member_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t v) {
  before_value();
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t v) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::number(float v) {
  before_value();
  append_float(out_, v);
  return *this;
}

JsonWriter& JsonWriter::number(double v) {
  before_value();
  append_float(out_, v);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace quorvane
