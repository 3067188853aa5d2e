/*
 * Turns chat-completion JSON into the records of chat.hpp, or into a short outline, and writes
 * requests and messages back. simdjson parses the padded text into a document; the `Reader` then
 * walks that document and a raw cursor over the same text in step, so values come from the one and
 * untouched bytes from the other. One table per record drives both reading and writing. The first
 * failure is recorded with its route, from which `data_error` later works out path, line and
 * column. An outline runs the same checks with a reader that stores no text.
 */
#include "types/chat_json.hpp"
#include "types/json_parser.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>
#include <boost/container/small_vector.hpp>

#include "types/escape.hpp"
#include "types/json_source.hpp"

namespace quorvane {

// `read_padded` tells simdjson not to copy the input, so the parser may load up to its own padding
// past the end. A smaller constant here would let it read beyond the buffer.
static_assert(kJsonReadPadding >= simdjson::SIMDJSON_PADDING);

namespace {

namespace dom = simdjson::dom;
using Type = dom::element_type;

using json_source::Anchor;
using json_source::RawCursor;
using json_source::RouteStep;

// ---------------------------------------------------------------------------------------------
// Failure texts.

constexpr std::string_view kRoleNames = "one of `system`, `user`, `assistant`, `tool`, `developer`, `function`";

// A float as the failure texts show it: positional notation, at least one fractional digit.
// The digits are the shortest that read back as `v` (1e39 shows as 1 and 39 zeros, not as the
// exact binary value).
std::string float_text(double v) {
  // `v` must be finite, as "inf" has no exponent to split off. The longest shortest-form double,
  // such as -1.7976931348623157e+308, takes 24 characters, so the buffer suffices and `ec` needs
  // no test.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // "-d.ddde+XX"
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // `std::from_chars` accepts a leading minus but not a plus.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // The decimal point goes after digit number exponent + 1.
  int point = exponent + 1;
  // For 1.5e-07 the digits are "15" and `point` is -6, which gives "0.", six zeros and "15".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // For 1e+39 `point` is 40 with a single digit, so 39 zeros follow it. Zero comes through here
    // as well: one digit, `point` 1, shown as "0.0".
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // For 1.25e+01 the digits are "125" and `point` is 2, which gives "12.5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// What a value is, in the words of the invalid-type texts.
std::string unexpected(dom::element e) {
  // Each `value_unsafe` below relies on its case label having settled the type. simdjson reports
  // UINT64 just for integers too large for a signed 64-bit value, hence the two integer cases with
  // one wording.
  switch (e.type()) {
    case Type::STRING:
      return "string " + diagnostic_quote(e.get_string().value_unsafe());
    case Type::INT64:
      return fmt::format("integer `{}`", e.get_int64().value_unsafe());
    case Type::UINT64:
      return fmt::format("integer `{}`", e.get_uint64().value_unsafe());
    case Type::DOUBLE:
      return fmt::format("floating point `{}`", float_text(e.get_double().value_unsafe()));
    case Type::BOOL:
      return fmt::format("boolean `{}`", e.get_bool().value_unsafe());
    case Type::NULL_VALUE:
      return "null";
    case Type::ARRAY:
      return "sequence";
    case Type::OBJECT:
      return "map";
  }
  return "value";
}

// ---------------------------------------------------------------------------------------------
// The reader.

// Copied out: a range-for straight over value_unsafe() of a temporary result would walk an object
// that dies before the loop begins.
dom::object object_of(dom::element e) { return dom::object(e.get_object().value_unsafe()); }
dom::array array_of(dom::element e) { return dom::array(e.get_array().value_unsafe()); }

// The state of a single read: the raw cursor, the route from the root to the current value, the
// first failure and the depth of quiet scopes. A recorded failure is never cleared, so each read
// needs a fresh reader.
class Reader {
 public:
  // A reader that does not keep checks the same and stores neither text nor list elements: its
  // record holds scalars and which optionals are present, nothing that needs the heap. It needs no
  // bytes as written either, so its cursor walks an empty text, where every step stays put.
  Reader(std::string_view text, bool keep) : raw(keep ? text : std::string_view{}), keep_(keep) {}

  // At the value being read. Readers of records, lists, content and raw values step it over their
  // value; the others leave it, and the caller skips the value for them (see `step_over`).
  RawCursor raw;

  bool keeps() const { return keep_; }

  // The first failure together with what `data_error` needs to find it in the text. The route owns
  // its keys, unlike the live route. `anchor` picks the spot within the value the route leads to,
  // and `member` is the ordinal used when that spot is a member's key.
  struct Failure {
    std::string text;
    std::vector<RouteStep> route;
    Anchor anchor = Anchor::Value;
    std::uint32_t member = 0;
  };

  // Every read_value returns false on failure, after recording the first failure here.
  bool fail(std::string text, Anchor anchor = Anchor::Value, std::uint32_t member = 0) {
    // Returns false even when nothing is recorded, so callers can write `return r.fail(...)` in
    // every case. Keeping the earliest failure means an outer reader cannot replace a more exact
    // report.
    if (quiet_ > 0 || failure_) return false;
    failure_ = Failure{std::move(text), {}, anchor, member};
    // The route is copied at once because the `Scope` objects pop their steps as the readers
    // return.
    failure_->route.reserve(route_.size());
    for (const auto& s : route_) failure_->route.push_back({std::string(s.key), s.ordinal, s.element});
    return false;
  }
  bool fail_type(dom::element e, std::string_view expected) {
    // Tested before formatting, so that a failure nobody will see does not quote and build its
    // text.
    if (quiet_ > 0) return false;
    return fail(fmt::format("invalid type: {}, expected {}", unexpected(e), expected));
  }

  // Marks the scope of one member or element on the route.
  class Scope {
   public:
    // The key is held as a view and must outlive the scope. Scopes end in reverse order of their
    // creation, which is what lets the destructor simply pop the last step.
    Scope(Reader& r, std::string_view key, std::uint32_t ordinal, bool element) : r_(r) {
      r_.route_.push_back({key, ordinal, element});
    }
    ~Scope() { r_.route_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Reader& r_;
  };

  // Inside an untagged alternative, only success matters: the alternative's own failure is
  // replaced by the enum's single message.
  class Quiet {
   public:
    // A counter rather than a flag, so the end of an inner quiet scope does not switch recording
    // back on for an outer one.
    explicit Quiet(Reader& r) : r_(r) { ++r_.quiet_; }
    ~Quiet() { --r_.quiet_; }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

   private:
    Reader& r_;
  };

  const std::optional<Failure>& failure() const { return failure_; }

 private:
  // One step of the route while reading. For an element, `key` is empty and `ordinal` is its
  // index; for a member, `ordinal` is its position in the object, unnamed members included.
  struct LiveStep {
    std::string_view key;
    std::uint32_t ordinal;
    bool element;
  };
  // Deep enough for every record here without the heap.
  boost::container::small_vector<LiveStep, 8> route_;
  std::optional<Failure> failure_;
  int quiet_ = 0;
  bool keep_;
};

// A record's field table: one entry per key, in output order; a member of optional type is an
// optional key.
template <class T>
struct Field {
  std::string_view key;
  bool required;
  // Plain function pointers give members of different types one signature, so a single loop can
  // serve the whole table.
  bool (*read)(Reader&, dom::element, T&);
  // The writer receives the key because it alone decides whether the member appears at all.
  void (*write)(JsonWriter&, std::string_view key, const T&);
};

// Splits a pointer to member into its record and its member type, so the templates below need only
// the pointer, as in `field<&Tool::type>`.
template <class>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Owner = C;
  using Type = M;
};

// Decides two things for a member: whether its key may be missing on reading, and whether it can
// be left out on writing.
template <class>
constexpr bool kIsOptional = false;
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;

// read_value / write_value for every type a record holds; records are declared here and defined
// with their tables below.
bool read_value(Reader& r, dom::element e, std::string& out);
bool read_value(Reader& r, dom::element e, std::uint32_t& out);
bool read_value(Reader& r, dom::element e, std::uint64_t& out);
bool read_value(Reader& r, dom::element e, float& out);
bool read_value(Reader& r, dom::element e, bool& out);
bool read_value(Reader& r, dom::element e, MessageRole& out);
bool read_value(Reader& r, dom::element e, MessageContent& out);
bool read_value(Reader& r, dom::element e, ContentPart& out);
bool read_value(Reader& r, dom::element e, ToolChoice& out);
bool read_value(Reader& r, dom::element e, RawJson& out);
bool read_value(Reader& r, dom::element e, StopSequences& out);
template <class T>
bool read_value(Reader& r, dom::element e, std::vector<T>& out);
template <class T>
bool read_value(Reader& r, dom::element e, std::optional<T>& out);
// T is a type in a parameter declaration: in parentheses it would not parse.
#define QV_RECORD(T) bool read_value(Reader& r, dom::element e, T& out);  // NOLINT(bugprone-macro-parentheses)
QV_RECORD(ChatCompletionRequest)
QV_RECORD(ChatMessage)
QV_RECORD(ImageUrl)
QV_RECORD(Tool)
QV_RECORD(ToolFunction)
QV_RECORD(ToolCall)
QV_RECORD(ToolCallFunction)
QV_RECORD(ToolChoiceObject)
QV_RECORD(ToolChoiceFunction)
QV_RECORD(StreamOptions)
QV_RECORD(ChatCompletionResponse)
QV_RECORD(ChatCompletionChoice)
QV_RECORD(Usage)
#undef QV_RECORD

void write_value(JsonWriter& w, const std::string& v) { w.string(v); }
void write_value(JsonWriter& w, std::uint32_t v) { w.number(static_cast<std::uint64_t>(v)); }
void write_value(JsonWriter& w, std::uint64_t v) { w.number(v); }
void write_value(JsonWriter& w, float v) { w.number(v); }
void write_value(JsonWriter& w, bool v) { w.boolean(v); }
void write_value(JsonWriter& w, MessageRole v) { w.string(role_name(v)); }
void write_value(JsonWriter& w, const RawJson& v) { w.raw(v.json); }
void write_value(JsonWriter& w, const StopSequences& v);
void write_value(JsonWriter& w, const MessageContent& v);
void write_value(JsonWriter& w, const ContentPart& v);
void write_value(JsonWriter& w, const ToolChoice& v);
template <class T>
void write_value(JsonWriter& w, const std::vector<T>& v);
template <class T>
void write_record(JsonWriter& w, const T& v);
// Declared without a body, so the constraint on the `write_value` below rules out types that have
// no table instead of failing inside it.
template <class T>
struct Table;
template <class T>
requires requires { Table<T>::fields; }
void write_value(JsonWriter& w, const T& v);

// Being an instance per member, this can be stored as a plain function pointer in a `Field`, yet
// still picks the `read_value` overload by the member's type.
template <auto M>
bool read_member(Reader& r, dom::element e, typename MemberOf<decltype(M)>::Owner& out) {
  return read_value(r, e, out.*M);
}

// An absent optional writes neither key nor null. The key must follow that test, since a key once
// written needs a value after it.
template <auto M>
void write_member(JsonWriter& w, std::string_view key, const typename MemberOf<decltype(M)>::Owner& in) {
  const auto& v = in.*M;
  if constexpr (kIsOptional<std::decay_t<decltype(v)>>) {
    if (!v) return;
    w.key(key);
    write_value(w, *v);
  } else {
    w.key(key);
    write_value(w, v);
  }
}

// Whether a key is required follows from the member's type: `model` is a plain string and so
// required, `temperature` is an optional and so not.
template <auto M>
constexpr Field<typename MemberOf<decltype(M)>::Owner> field(std::string_view key) {
  return {key, !kIsOptional<typename MemberOf<decltype(M)>::Type>, &read_member<M>, &write_member<M>};
}

// A message's content may be null or left out (an assistant turn that only calls tools); either
// is written back as it came.
void write_content_member(JsonWriter& w, std::string_view key, const ChatMessage& m) {
  // Only content marked as having had no key is dropped here; content that was null goes on to
  // `write_value`, which emits null.
  if (const auto* none = m.content.as_none(); none != nullptr && !none->null) return;
  w.key(key);
  write_value(w, m.content);
}
// Built by hand because `MessageContent` is not an optional: `field` would make the key required
// and write it every time. When the key is missing, the default of `ChatMessage`, no content and
// no null, stands.
constexpr Field<ChatMessage> content_field() {
  return {"content", false, &read_member<&ChatMessage::content>, &write_content_member};
}

// The tables, each with the name the failure texts give its record.
#define QV_TABLE(T, ...)                                   \
  template <>                                              \
  struct Table<T> {                                        \
    static constexpr std::string_view name = "struct " #T; \
    static constexpr Field<T> fields[] = {__VA_ARGS__};    \
  };

// A member added to a record needs an entry here as well. Without one its key is treated as
// unnamed: it travels in `extra`, if the record has that, and the member keeps its default. The
// order of entries also settles which missing key is reported first.
QV_TABLE(ChatCompletionRequest, field<&ChatCompletionRequest::model>("model"),
         field<&ChatCompletionRequest::messages>("messages"), field<&ChatCompletionRequest::temperature>("temperature"),
         field<&ChatCompletionRequest::top_p>("top_p"), field<&ChatCompletionRequest::max_tokens>("max_tokens"),
         field<&ChatCompletionRequest::stream>("stream"),
         field<&ChatCompletionRequest::stream_options>("stream_options"), field<&ChatCompletionRequest::tools>("tools"),
         field<&ChatCompletionRequest::tool_choice>("tool_choice"), field<&ChatCompletionRequest::stop>("stop"))
QV_TABLE(ChatMessage, field<&ChatMessage::role>("role"), content_field(), field<&ChatMessage::name>("name"),
         field<&ChatMessage::tool_call_id>("tool_call_id"), field<&ChatMessage::tool_calls>("tool_calls"))
QV_TABLE(ImageUrl, field<&ImageUrl::url>("url"), field<&ImageUrl::detail>("detail"))
QV_TABLE(Tool, field<&Tool::type>("type"), field<&Tool::function>("function"))
QV_TABLE(ToolFunction, field<&ToolFunction::name>("name"), field<&ToolFunction::description>("description"),
         field<&ToolFunction::parameters>("parameters"))
QV_TABLE(ToolCall, field<&ToolCall::id>("id"), field<&ToolCall::type>("type"), field<&ToolCall::function>("function"))
QV_TABLE(ToolCallFunction, field<&ToolCallFunction::name>("name"), field<&ToolCallFunction::arguments>("arguments"))
QV_TABLE(ToolChoiceObject, field<&ToolChoiceObject::type>("type"), field<&ToolChoiceObject::function>("function"))
QV_TABLE(ToolChoiceFunction, field<&ToolChoiceFunction::name>("name"))
QV_TABLE(StreamOptions, field<&StreamOptions::include_usage>("include_usage"))
QV_TABLE(ChatCompletionResponse, field<&ChatCompletionResponse::id>("id"),
         field<&ChatCompletionResponse::object>("object"), field<&ChatCompletionResponse::created>("created"),
         field<&ChatCompletionResponse::model>("model"), field<&ChatCompletionResponse::choices>("choices"),
         field<&ChatCompletionResponse::usage>("usage"))
QV_TABLE(ChatCompletionChoice, field<&ChatCompletionChoice::index>("index"),
         field<&ChatCompletionChoice::message>("message"), field<&ChatCompletionChoice::finish_reason>("finish_reason"))
QV_TABLE(Usage, field<&Usage::prompt_tokens>("prompt_tokens"), field<&Usage::completion_tokens>("completion_tokens"),
         field<&Usage::total_tokens>("total_tokens"))
#undef QV_TABLE

// Reads an object into `out` by its table: keys in any order, unknown keys skipped, each known key
// at most once, then every required key present. Failures come in document order, then the first
// missing key in table order.
// Reads one value with `read`, then leaves the source cursor past it whether or not `read` moved it.
template <class Read>
bool step_over(Reader& r, Read&& read) {
  // A value takes up at least one byte, so an unchanged offset means that `read` left the cursor
  // alone. Reading a string does so and is skipped here; reading a list moves the cursor itself,
  // and skipping again would lose the following value.
  const std::size_t start = r.raw.offset();
  if (!read()) return false;
  if (r.raw.offset() == start) r.raw.skip_value();
  return true;
}

// Keeps an unnamed member as written: `key` with its quotes, the value's bytes as they stand.
void keep_member(ExtraMembers& extra, std::string_view key, std::string_view value) {
  // The comma goes between pairs only: `"a":1` followed by `"b":[2]` becomes `"a":1,"b":[2]`,
  // ready to be placed after the named members.
  if (!extra.json.empty()) extra.json.push_back(',');
  extra.json.append(key);
  extra.json.push_back(':');
  extra.json.append(value);
}

// The document yields members in source order, duplicates included, so one `next_member` per loop
// turn keeps the cursor on the same member. Every path that stays in the loop must therefore move
// the cursor past the value.
template <class T>
bool read_record(Reader& r, dom::element e, T& out) {
  const auto& fields = Table<T>::fields;
  constexpr std::size_t n = std::size(Table<T>::fields);
  // `seen` has one bit per table entry, which limits a table to 32.
  static_assert(n <= 32);
  if (e.type() != Type::OBJECT) return r.fail_type(e, Table<T>::name);
  std::uint32_t seen = 0;
  std::uint32_t ordinal = 0;
  r.raw.enter();
  std::string_view raw_key;
  for (dom::key_value_pair member : object_of(e)) {
    r.raw.next_member(raw_key);
    bool known = false;
    for (std::size_t k = 0; k < n; ++k) {
      if (member.key != fields[k].key) continue;
      // Reported before the member's scope opens, so the route ends at the record and the ordinal
      // names the key. In `{"model":"a","model":"b"}` that is ordinal 1, the second key.
      if (seen & (1u << k)) return r.fail(fmt::format("duplicate field `{}`", member.key), Anchor::MemberKey, ordinal);
      seen |= 1u << k;
      known = true;
      Reader::Scope scope(r, member.key, ordinal, false);
      if (!step_over(r, [&] { return fields[k].read(r, member.value, out); })) return false;
      break;
    }
    if (!known) {
      // Skipped even if the bytes are then dropped, because the cursor has to reach the next
      // member.
      std::string_view value = r.raw.skip_value();
      // Records without an `extra`, such as `Usage`, simply lose the members they do not name.
      if constexpr (requires { out.extra; }) {
        if (r.keeps()) keep_member(out.extra, raw_key, value);
      }
    }
    // Unnamed members count too, since the ordinal is a position in the text and not in the table.
    ++ordinal;
  }
  r.raw.next_member(raw_key);  // past the closing brace
  for (std::size_t k = 0; k < n; ++k) {
    if (fields[k].required && !(seen & (1u << k)))
      return r.fail(fmt::format("missing field `{}`", fields[k].key), Anchor::Close);
  }
  return true;
}

// NOLINTBEGIN(bugprone-macro-parentheses): T is a type in a parameter declaration, as above.
#define QV_RECORD(T) \
  bool read_value(Reader& r, dom::element e, T& out) { return read_record(r, e, out); }
// NOLINTEND(bugprone-macro-parentheses)
QV_RECORD(ChatCompletionRequest)
QV_RECORD(ChatMessage)
QV_RECORD(ImageUrl)
QV_RECORD(Tool)
QV_RECORD(ToolFunction)
QV_RECORD(ToolCall)
QV_RECORD(ToolCallFunction)
QV_RECORD(ToolChoiceObject)
QV_RECORD(ToolChoiceFunction)
QV_RECORD(StreamOptions)
QV_RECORD(ChatCompletionResponse)
QV_RECORD(ChatCompletionChoice)
QV_RECORD(Usage)
#undef QV_RECORD

bool read_value(Reader& r, dom::element e, std::string& out) {
  // The type is checked whether or not the text is kept; without keeping, `out` is left as it was.
  if (e.type() != Type::STRING) return r.fail_type(e, "a string");
  if (r.keeps()) out = e.get_string().value_unsafe();
  return true;
}

// The string of `e` (a string) as a variant's alternative, when the reader keeps text.
template <class Variant>
void keep_string(Reader& r, dom::element e, Variant& out) {
  // The alternative is set even when the text is not kept, so the variant still tells which shape
  // was read.
  auto& kept = out.template emplace<std::string>();
  if (r.keeps()) kept = e.get_string().value_unsafe();
}

// Accepts integers that fit `U` and tells two failures apart. For a u32, -1 and 5000000000 are
// invalid values, while 5.0 is a floating point number and so an invalid type.
template <class U>
bool read_unsigned(Reader& r, dom::element e, U& out, std::string_view name) {
  switch (e.type()) {
    case Type::INT64: {
      std::int64_t v = e.get_int64().value_unsafe();
      // The sign is tested first because the cast would turn a negative number into a very large
      // one.
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max())
        return r.fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
      out = static_cast<U>(v);
      return true;
    }
    case Type::UINT64: {
      std::uint64_t v = e.get_uint64().value_unsafe();
      if (v > std::numeric_limits<U>::max())
        return r.fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
      out = static_cast<U>(v);
      return true;
    }
    default:
      return r.fail_type(e, name);
  }
}

bool read_value(Reader& r, dom::element e, std::uint32_t& out) { return read_unsigned(r, e, out, "u32"); }
bool read_value(Reader& r, dom::element e, std::uint64_t& out) { return read_unsigned(r, e, out, "u64"); }

// Integers are welcome, so a temperature of 1 reads as 1.0. All three number types pass through a
// double, which the failure text then shows: 1e39 is a valid double but exceeds the largest float,
// about 3.4e38, and is refused.
bool read_value(Reader& r, dom::element e, float& out) {
  double v;
  switch (e.type()) {
    case Type::INT64:
      v = static_cast<double>(e.get_int64().value_unsafe());
      break;
    case Type::UINT64:
      v = static_cast<double>(e.get_uint64().value_unsafe());
      break;
    case Type::DOUBLE:
      v = e.get_double().value_unsafe();
      break;
    default:
      return r.fail_type(e, "f32");
  }
  // A value beyond the 32-bit range would become infinity, which JSON cannot carry onwards.
  float f = static_cast<float>(v);
  if (!std::isfinite(f)) return r.fail(fmt::format("invalid value: floating point `{}`, expected f32", float_text(v)));
  out = f;
  return true;
}

bool read_value(Reader& r, dom::element e, bool& out) {
  if (e.type() != Type::BOOL) return r.fail_type(e, "a boolean");
  out = e.get_bool().value_unsafe();
  return true;
}

bool read_value(Reader& r, dom::element e, MessageRole& out) {
  if (e.type() != Type::STRING) return r.fail_type(e, "enum MessageRole");
  std::string_view s = e.get_string().value_unsafe();
  // Matching against `role_name` keeps reading and writing in agreement, and the comparison is
  // exact, so "User" is unknown. A new role has to be added to this list, to `role_name` and to
  // `kRoleNames`.
  for (auto role : {MessageRole::System, MessageRole::User, MessageRole::Assistant, MessageRole::Tool,
                    MessageRole::Developer, MessageRole::Function}) {
    if (s == role_name(role)) {
      out = role;
      return true;
    }
  }
  return r.fail(fmt::format("unknown variant `{}`, expected {}", s, kRoleNames));
}

template <class T>
bool read_value(Reader& r, dom::element e, std::vector<T>& out) {
  if (e.type() != Type::ARRAY) return r.fail_type(e, "a sequence");
  dom::array items = array_of(e);
  // Elements are appended below, so anything already in the list has to go first.
  out.clear();
  if (r.keeps()) out.reserve(items.size());
  std::uint32_t index = 0;
  r.raw.enter();
  for (dom::element item : items) {
    r.raw.next_element();
    // The index becomes the step's ordinal, shown as `[0]`, `[1]` and so on in a failure's path.
    // The scope lasts until the end of the turn and so covers the read below.
    Reader::Scope scope(r, {}, index++, true);
    auto read_item = [&](T& into) { return step_over(r, [&] { return read_value(r, item, into); }); };
    if (r.keeps()) {
      // The element is appended first and filled in place, which saves a move. A failure leaves it
      // half read, which does no harm since the whole result is then discarded.
      if (!read_item(out.emplace_back())) return false;
    } else {
      T unkept;  // read and dropped
      if (!read_item(unkept)) return false;
    }
  }
  r.raw.next_element();  // past the closing bracket
  return true;
}

template <class T>
bool read_value(Reader& r, dom::element e, std::optional<T>& out) {
  // Null reads as absent, so `"stop":null` is accepted and the key is not written back. The cursor
  // stays put; the caller's `step_over` moves it past the null.
  if (e.type() == Type::NULL_VALUE) {
    out.reset();
    return true;
  }
  return read_value(r, e, out.emplace());
}

bool read_value(Reader& r, dom::element e, MessageContent& out) {
  if (e.type() == Type::STRING) {
    keep_string(r, e, out.value);
    return true;
  }
  if (e.type() == Type::NULL_VALUE) {
    out = MessageContent::none(true);
    return true;
  }
  if (e.type() == Type::ARRAY) {
    // The scope ends with this block, before the `fail` below. That order matters: inside the
    // scope the failure would go unrecorded, and `read_whole` would find no failure to report.
    Reader::Quiet quiet(r);
    if (read_value(r, e, out.value.emplace<std::vector<ContentPart>>())) return true;
  }
  return r.fail("data did not match any variant of untagged enum MessageContent");
}

// A part is told by its "type" key, wherever it stands. Text and image parts are read (their other
// keys kept as extras); a part of any other type is kept whole, unread.
bool read_value(Reader& r, dom::element e, ContentPart& out) {
  if (e.type() != Type::OBJECT) return r.fail_type(e, "internally tagged enum ContentPart");
  std::optional<std::string_view> tag;
  // A first pass over the document alone, because "type" may come after the payload it describes.
  // The raw cursor stays at the start of the part for the second pass, or for keeping the part
  // whole.
  for (dom::key_value_pair member : object_of(e)) {
    if (member.key != "type") continue;
    // Parts are read inside the quiet scope of `MessageContent`, so there these failures decide
    // the outcome but their texts give way to its single message.
    if (tag) return r.fail("duplicate field `type`");
    if (member.value.type() != Type::STRING) return r.fail_type(member.value, "variant identifier");
    tag = member.value.get_string().value_unsafe();
  }
  if (!tag) return r.fail("missing field `type`");
  const bool text = *tag == "text";
  if (!text && *tag != "image_url") {
    // The cursor still stands before the opening brace, so this takes the complete object, its
    // "type" included.
    std::string_view whole = r.raw.skip_value();
    if (r.keeps()) out.value.emplace<ContentPart::Other>().part.json.assign(whole);
    return true;
  }
  const std::string_view payload_key = text ? "text" : "image_url";
  // The alternative must be in place before the loop, which reads straight into it through
  // `std::get`.
  if (text)
    out.value.emplace<ContentPart::Text>();
  else
    out.value.emplace<ContentPart::ImageUrl>();
  bool have_payload = false;
  r.raw.enter();
  std::string_view raw_key;
  for (dom::key_value_pair member : object_of(e)) {
    r.raw.next_member(raw_key);
    if (member.key == payload_key) {
      if (have_payload) return r.fail(fmt::format("duplicate field `{}`", payload_key));
      have_payload = true;
      bool ok = step_over(r, [&] {
        if (text) return read_value(r, member.value, std::get<ContentPart::Text>(out.value).text);
        return read_value(r, member.value, std::get<ContentPart::ImageUrl>(out.value).image_url);
      });
      if (!ok) return false;
    } else {
      std::string_view value = r.raw.skip_value();
      // "type" is skipped but not kept: the writer produces it from the alternative, and keeping
      // it as well would write the key twice.
      if (member.key != "type" && r.keeps()) keep_member(out.extra, raw_key, value);
    }
  }
  r.raw.next_member(raw_key);  // past the closing brace
  if (!have_payload) return r.fail(fmt::format("missing field `{}`", payload_key));
  return true;
}

bool read_value(Reader& r, dom::element e, StopSequences& out) {
  if (e.type() == Type::STRING) {
    keep_string(r, e, out.value);
    return true;
  }
  // No quiet scope here, so a bad element is reported by itself: `"stop":["a",5]` fails with
  // "stop[1]: invalid type: integer `5`, expected a string".
  if (e.type() == Type::ARRAY) return read_value(r, e, out.value.emplace<std::vector<std::string>>());
  return r.fail_type(e, "a string or a sequence of strings");
}

bool read_value(Reader& r, dom::element e, ToolChoice& out) {
  if (e.type() == Type::STRING) {
    keep_string(r, e, out.value);
    return true;
  }
  if (e.type() == Type::OBJECT) {
    // As with message content, the object's own failure is hidden and the line after this block
    // reports in its place.
    Reader::Quiet quiet(r);
    if (read_value(r, e, out.value.emplace<ToolChoiceObject>())) return true;
  }
  return r.fail("data did not match any variant of untagged enum ToolChoice");
}

// Takes a value of any type without looking at it. A null `parameters` does not get this far,
// since the optional around it turns null into absent.
bool read_value(Reader& r, dom::element, RawJson& out) {
  std::string_view whole = r.raw.skip_value();
  if (r.keeps()) out.json.assign(whole);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The writer.

template <class T>
void write_record(JsonWriter& w, const T& v) {
  // Named members come out in table order whatever order the client used, followed by the unnamed
  // ones as they were written.
  w.begin_object();
  for (const auto& f : Table<T>::fields) f.write(w, f.key, v);
  if constexpr (requires { v.extra; }) w.raw_members(v.extra.json);
  w.end_object();
}

template <class T>
requires requires { Table<T>::fields; }
void write_value(JsonWriter& w, const T& v) { write_record(w, v); }

template <class T>
void write_value(JsonWriter& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& item : v) write_value(w, item);
  w.end_array();
}

void write_value(JsonWriter& w, const MessageContent& v) {
  if (const auto* t = v.as_text()) {
    w.string(*t);
  } else if (const auto* p = v.as_parts()) {
    write_value(w, *p);
  } else {
    // Content without a key is dropped earlier by `write_content_member`, so in a message this is
    // content that was null.
    w.null();
  }
}

void write_value(JsonWriter& w, const StopSequences& v) {
  if (const auto* one = std::get_if<std::string>(&v.value))
    w.string(*one);
  else
    write_value(w, std::get<std::vector<std::string>>(v.value));
}

void write_value(JsonWriter& w, const ContentPart& v) {
  // The kept text is already a complete object, so it must not be wrapped in another or given a
  // second "type".
  if (const auto* other = v.as_other()) {
    w.raw(other->part.json);
    return;
  }
  w.begin_object();
  if (const auto* t = v.as_text()) {
    w.key("type").string("text").key("text").string(t->text);
  } else {
    w.key("type").string("image_url").key("image_url");
    write_record(w, v.as_image_url()->image_url);
  }
  w.raw_members(v.extra.json);
  w.end_object();
}

void write_value(JsonWriter& w, const ToolChoice& v) {
  if (const auto* m = v.as_mode()) {
    w.string(*m);
    return;
  }
  // A tool choice has two alternatives, and not being a mode leaves the object.
  write_record(w, *v.as_object());
}

// ---------------------------------------------------------------------------------------------
// Entry points.

JsonReadError syntax_error(std::string_view text, simdjson::error_code code) {
  JsonReadError err;
  err.kind = JsonReadError::Kind::Syntax;
  // simdjson reports a code but no place, so the text is searched again for the first fault. If
  // that search finds nothing, simdjson's message is used without a line and column.
  if (auto fault = json_source::first_fault(text)) {
    err.message = fault->what;
    auto pos = json_source::position_of(text, fault->offset);
    err.line = pos.line;
    err.column = pos.column;
  } else {
    err.message = simdjson::error_message(code);
  }
  return err;
}

JsonReadError data_error(std::string_view text, const Reader::Failure& f) {
  // The steps `messages`, element 0 and `role` become "messages[0].role": a dot precedes a key
  // unless it is the first, and never an index. The path is left out of the message when the root
  // itself failed.
  JsonReadError err;
  for (const auto& step : f.route) {
    if (step.element) {
      err.path += fmt::format("[{}]", step.ordinal);
    } else {
      if (!err.path.empty()) err.path += '.';
      err.path += step.key;
    }
  }
  err.message = err.path.empty() ? f.text : fmt::format("{}: {}", err.path, f.text);
  // The position is worked out only now, from the route's ordinals, so a successful read pays
  // nothing for it.
  if (auto offset = json_source::locate(text, f.route, f.anchor, f.member)) {
    auto pos = json_source::position_of(text, *offset);
    err.line = pos.line;
    err.column = pos.column;
  }
  return err;
}

// The text bytes of a message's content as outline_of counts them, from a content the reader has
// accepted.
std::size_t text_bytes_of(dom::element content) {
  // This is the length of the unescaped string: `"\n"` in the text counts as one byte.
  if (content.type() == Type::STRING) return content.get_string_length().value_unsafe();
  if (content.type() != Type::ARRAY) return 0;
  std::size_t bytes = 0, texts = 0;
  for (dom::element part : array_of(content)) {
    dom::object members = object_of(part);
    std::string_view type;
    // The read has already checked the part, so a part of type "text" has a string under "text"
    // and the unchecked access below holds.
    if (members.at_key("type").get(type) != simdjson::SUCCESS || type != "text") continue;
    bytes += members.at_key("text").get_string_length().value_unsafe();
    ++texts;
  }
  // Counts the newlines that join the texts: texts of 3 and 4 bytes give 3 + 4 + 1 = 8. Without
  // any text the subtraction would wrap around, hence the test.
  return texts == 0 ? bytes : bytes + texts - 1;
}

// The outline of a request the reader has accepted: each member read here is there at most once,
// and of its type.
ChatRequestOutline outline_of(dom::object request) {
  ChatRequestOutline out;
  // Must run after a successful read, because the values are taken without checking their types.
  // Other members are passed over.
  for (dom::key_value_pair member : request) {
    const dom::element value = member.value;
    if (member.key == "model") {
      out.model = value.get_string().value_unsafe();
    } else if (member.key == "stream") {
      // The reader also accepts null here, which counts as not streaming.
      out.stream = value.type() == Type::BOOL && value.get_bool().value_unsafe();
    } else if (member.key == "stream_options") {
      // Null counts as no options, just as the full read leaves the optional empty.
      out.stream_options = !value.is_null();
    } else if (member.key == "messages") {
      dom::array messages = array_of(value);
      out.messages = messages.size();
      dom::element content;
      for (dom::element message : messages) {
        // A message may lack the "content" key, in which case it adds nothing.
        if (object_of(message).at_key("content").get(content) == simdjson::SUCCESS)
          out.text_bytes += text_bytes_of(content);
      }
    }
  }
  return out;
}

// Called before anything has been checked. A root that is no object, a missing key or a value that
// is no boolean all give false, and the full read that follows reports what is wrong.
bool asks_for_stream(dom::element root) {
  bool stream = false;
  return root.at_key("stream").get(stream) == simdjson::SUCCESS && stream;
}

// Parses `size` bytes at `data`, which must have kJsonReadPadding readable bytes past them, and
// hands the document to `read(text, root)`.
template <class T, class Read>
tl::expected<T, JsonReadError> read_padded(const char* data, std::size_t size, Read&& read) {
  std::string_view text(data, size);
  // The document lives in the leased parser, so `root` and every view taken from it are valid only
  // until this function returns. What `read` returns has to own its data.
  JsonParserLease parser;
  dom::element root;
  // The `false` tells simdjson not to copy the input for padding, which is why the caller must
  // provide it.
  if (auto code = parser->parse(data, size, false).get(root); code != simdjson::SUCCESS)
    return tl::unexpected(syntax_error(text, code));
  return read(text, root);
}

template <class T>
tl::expected<T, JsonReadError> read_whole(std::string_view text, dom::element root) {
  Reader reader(text, /*keep=*/true);
  T out;
  // A false result at this level comes with a recorded failure: each quiet scope has ended by now,
  // and the reader that opened it has reported in its own name.
  if (!read_value(reader, root, out)) return tl::unexpected(data_error(text, *reader.failure()));
  return out;
}

template <class T>
auto whole_reader() {
  return [](std::string_view text, dom::element root) { return read_whole<T>(text, root); };
}

// Picks how much to keep once the document is parsed, as the choice may depend on its "stream"
// member. Both ways run the same readers, so a request is accepted or refused alike at any depth.
auto chat_reader(ChatDepth depth) {
  return [depth](std::string_view text, dom::element root) -> tl::expected<ChatRequestRead, JsonReadError> {
    const bool outline =
        depth == ChatDepth::Outline || (depth == ChatDepth::OutlineWhenStreamed && asks_for_stream(root));
    if (!outline) return read_whole<ChatCompletionRequest>(text, root);
    Reader reader(text, /*keep=*/false);
    ChatCompletionRequest unkept;  // scalars only, dropped: the outline is taken from the document
    if (!read_value(reader, root, unkept)) return tl::unexpected(data_error(text, *reader.failure()));
    return outline_of(object_of(root));
  };
}

// Leaves `body` untouched at the price of a copy, and suits text whose buffer cannot be given
// padding. The copy outlives the read, which the document and the cursor need.
template <class T, class Read>
tl::expected<T, JsonReadError> read_copy(std::string_view body, Read&& read) {
  simdjson::padded_string padded(body);
  return read_padded<T>(padded.data(), padded.size(), read);
}

template <class T, class Read>
tl::expected<T, JsonReadError> read_in_place(std::string& body, Read&& read) {
  // Growing the capacity leaves the content as it is but may move it, so views into `body` taken
  // before the call can no longer be used.
  if (body.capacity() < body.size() + kJsonReadPadding) body.reserve(body.size() + kJsonReadPadding);
  return read_padded<T>(body.data(), body.size(), read);
}

}  // namespace

std::string JsonReadError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

tl::expected<ChatCompletionRequest, JsonReadError> read_chat_request(std::string_view body) {
  return read_copy<ChatCompletionRequest>(body, whole_reader<ChatCompletionRequest>());
}

tl::expected<ChatCompletionRequest, JsonReadError> read_chat_request_in_place(std::string& body) {
  return read_in_place<ChatCompletionRequest>(body, whole_reader<ChatCompletionRequest>());
}

tl::expected<ChatRequestRead, JsonReadError> read_chat(std::string_view body, ChatDepth depth) {
  return read_copy<ChatRequestRead>(body, chat_reader(depth));
}

tl::expected<ChatRequestRead, JsonReadError> read_chat_in_place(std::string& body, ChatDepth depth) {
  return read_in_place<ChatRequestRead>(body, chat_reader(depth));
}

// Must agree with the outline taken from a document, so that both describe a request alike:
// decoded text bytes, plus one for each newline between texts. It counts without building the
// joined string.
ChatRequestOutline outline_of(const ChatCompletionRequest& request) {
  ChatRequestOutline out{request.model, request.messages.size(), 0, request.stream.value_or(false),
                         request.stream_options.has_value()};
  for (const ChatMessage& message : request.messages) {
    if (const auto* text = message.content.as_text()) {
      out.text_bytes += text->size();
    } else if (const auto* parts = message.content.as_parts()) {
      std::size_t texts = 0;
      for (const ContentPart& part : *parts) {
        if (const auto* t = part.as_text()) {
          out.text_bytes += t->text.size();
          ++texts;
        }
      }
      // Two texts of 3 and 4 bytes add 8 in all, while images and other parts add nothing.
      if (texts > 1) out.text_bytes += texts - 1;
    }
  }
  return out;
}

tl::expected<ChatCompletionResponse, JsonReadError> read_chat_response(std::string_view body) {
  return read_copy<ChatCompletionResponse>(body, whole_reader<ChatCompletionResponse>());
}

tl::expected<ChatCompletionResponse, JsonReadError> read_chat_response_in_place(std::string& body) {
  return read_in_place<ChatCompletionResponse>(body, whole_reader<ChatCompletionResponse>());
}

std::string write_chat_request(const ChatCompletionRequest& request) {
  JsonWriter w;
  write_record(w, request);
  // `take` is called on an rvalue, so the writer is finished with after this.
  return std::move(w).take();
}

// Writes into the caller's writer, so a message can become part of a larger JSON text.
void write_chat_message(JsonWriter& w, const ChatMessage& message) { write_record(w, message); }

}  // namespace quorvane
