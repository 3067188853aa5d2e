/*
 * Pins how chat requests and replies are turned from JSON into records and back. Tables of
 * documents drive most of it: accepted rows pair an input with the compact text it must be written
 * as, rejected rows pair one with the failure it must give. The same tables serve twice, first
 * against the plain reader and then against the reader that takes a depth, which may keep only an
 * outline, so a row added for one test also binds the other. Hand-built records cover the writer
 * alone, edited copies of one reply cover the response reader, and small cases cover the text view
 * of message content.
 */
#include "types/chat_json.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <variant>
#include <vector>

namespace quorvane {
namespace {

using Kind = JsonReadError::Kind;

// A document the reader accepts, and the compact form it is written back in.
struct Accepted {
  // Describes the row for people. The suites number their cases instead, because a gtest case name
  // may hold only letters, digits and underscores.
  const char* name;
  // This text is also read as an outline by OutlineAgreesWithTheWholeRequest, so a new row is held
  // to that agreement as well.
  std::string input;
  // Has to be a fixed point: reading this text and writing it again must give the same bytes.
  // Known keys therefore stand in the writer's order, followed by the unknown ones in the order
  // they came.
  std::string written;
};

const Accepted kAccepted[] = {
    {"minimal request", R"({"model":"m","messages":[]})", R"({"model":"m","messages":[]})"},
    {"whitespace, unknown keys kept as written after the known ones, null optional absent",
     R"( { "user" : "u1", "model" : "m", "seed": 7, "seed": 8, "temperature" : null,
           "messages" : [ {"role":"user","content":"hi","extra":{ "b" : [1, 2.50], "a":1e2 }} ] } )",
     R"({"model":"m","messages":[{"role":"user","content":"hi","extra":{ "b" : [1, 2.50], "a":1e2 }}],)"
     R"("user":"u1","seed":7,"seed":8})"},
    {"every request key, input order shuffled",
     R"({"stop":["END","\n\n"],"tool_choice":"auto","stream_options":{"include_usage":true},"stream":false,
         "max_tokens":4294967295,"top_p":1,"temperature":0.1,"tools":[{"function":{"parameters":{},
         "description":"d","name":"f"},"type":"function"}],"messages":[],"model":"m"})",
     R"({"model":"m","messages":[],"temperature":0.1,"top_p":1,"max_tokens":4294967295,"stream":false,)"
     R"("stream_options":{"include_usage":true},"tools":[{"type":"function","function":{"name":"f",)"
     R"("description":"d","parameters":{}}}],"tool_choice":"auto","stop":["END","\n\n"]})"},
    {"message keys",
     R"({"model":"m","messages":[{"content":"","role":"assistant","tool_calls":[{"type":"function",
         "function":{"arguments":"{\"a\":1}","name":"f"},"id":"c1"}]},
         {"role":"tool","content":"out","tool_call_id":"c1","name":"f"},{"role":"system","content":"s"}]})",
     R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",)"
     R"("function":{"name":"f","arguments":"{\"a\":1}"}}]},{"role":"tool","content":"out","name":"f",)"
     R"("tool_call_id":"c1"},{"role":"system","content":"s"}]})"},
    {"empty parts list", R"({"model":"m","messages":[{"role":"user","content":[]}]})",
     R"({"model":"m","messages":[{"role":"user","content":[]}]})"},
    {"parts with the tag anywhere and unknown keys",
     R"({"model":"m","messages":[{"role":"user","content":[{"text":"a","type":"text","x":1},
         {"image_url":{"detail":"low","url":"u"},"type":"image_url"},{"type":"image_url","image_url":{"url":"v"}}]}]})",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a","x":1},)"
     R"({"type":"image_url","image_url":{"url":"u","detail":"low"}},{"type":"image_url","image_url":{"url":"v"}}]}]})"},
    {"tool choice object", R"({"model":"m","messages":[],"tool_choice":{"function":{"name":"f"},"type":"function"}})",
     R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
    {"parameters: any value, byte for byte (key order, repeated keys, number and string spelling)",
     R"({"model":"m","messages":[],"tools":[
         {"type":"function","function":{"name":"a","description":"","parameters":
           {"type":"object","properties":{"z":{"type":"string"},"b":[1.0,-2,1e2,0.5,null,true,"\u00e9\t"]},"type":"x"}}},
         {"type":"function","function":{"name":"b","description":"","parameters":[18446744073709551615, -9223372036854775808]}}]})",
     R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"a","description":"","parameters":)"
     R"({"type":"object","properties":{"z":{"type":"string"},"b":[1.0,-2,1e2,0.5,null,true,"\u00e9\t"]},"type":"x"}}},)"
     R"({"type":"function","function":{"name":"b","description":"","parameters":[18446744073709551615, -9223372036854775808]}}]})"},
    {"string escapes", R"({"model":"\u0041\"\\\/\b\f\n\r\t\u0001\u007f\ud83d\ude00","messages":[]})",
     "{\"model\":\"A\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\x7f\xf0\x9f\x98\x80\",\"messages\":[]}"},
    {"float widths", R"({"model":"m","messages":[],"temperature":0.7,"top_p":1e-3,"max_tokens":0})",
     R"({"model":"m","messages":[],"temperature":0.7,"top_p":0.001,"max_tokens":0})"},
};

// Shapes real clients send that the records do not describe, accepted and forwarded as sent.
const Accepted kClientShapes[] = {
    {"assistant turn that only calls tools: content null, or no content at all",
     R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",)"
     R"("function":{"name":"f","arguments":"{}"}}]},{"role":"assistant","tool_calls":[]},{"role":"user","content":null}]})",
     R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",)"
     R"("function":{"name":"f","arguments":"{}"}}]},{"role":"assistant","tool_calls":[]},{"role":"user","content":null}]})"},
    {"refusal and other members on messages and tool calls",
     R"({"model":"m","messages":[{"role":"assistant","content":"no","refusal":"I can't","audio":{"id":"a"},)"
     R"("tool_calls":[{"id":"c","type":"function","index":0,"function":{"name":"f","arguments":"{}","x":true}}]}]})",
     R"({"model":"m","messages":[{"role":"assistant","content":"no","tool_calls":[{"id":"c","type":"function",)"
     R"("function":{"name":"f","arguments":"{}","x":true},"index":0}],"refusal":"I can't","audio":{"id":"a"}}]})"},
    {"roles developer and function",
     R"({"model":"m","messages":[{"role":"developer","content":"d"},{"role":"function","name":"f","content":"r"}]})",
     R"({"model":"m","messages":[{"role":"developer","content":"d"},{"role":"function","content":"r","name":"f"}]})"},
    {"tools without description or parameters, strict kept",
     R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"a"}},)"
     R"({"type":"function","function":{"name":"b","strict":true,"parameters":{"type":"object"}}}]})",
     R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"a"}},)"
     R"({"type":"function","function":{"name":"b","parameters":{"type":"object"},"strict":true}}]})"},
    {"stop as one string", R"({"model":"m","messages":[],"stop":"END"})",
     R"({"model":"m","messages":[],"stop":"END"})"},
    {"content parts of other types, kept whole as written",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
     R"({"type":"input_audio", "input_audio":{"data":"AAA","format":"wav"}},{"file":{"file_id":"f1"},"type":"file"},)"
     R"({"type":"refusal","refusal":"r"},{"type":"text","text":"b","cache_control":{"type":"ephemeral"}}]}]})",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
     R"({"type":"input_audio", "input_audio":{"data":"AAA","format":"wav"}},{"file":{"file_id":"f1"},"type":"file"},)"
     R"({"type":"refusal","refusal":"r"},{"type":"text","text":"b","cache_control":{"type":"ephemeral"}}]}]})"},
    {"unknown members at every depth",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"u","x":1}}]}],)"
     R"("stream_options":{"include_usage":false,"y":2},"tool_choice":{"type":"function","function":{"name":"f","z":3},"w":4},)"
     R"("tools":[{"type":"function","function":{"name":"f"},"v":5}]})",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"u","x":1}}]}],)"
     R"("stream_options":{"include_usage":false,"y":2},"tools":[{"type":"function","function":{"name":"f"},"v":5}],)"
     R"("tool_choice":{"type":"function","function":{"name":"f","z":3},"w":4}})"},
    {"request members the records do not name, in the order sent",
     R"({"model":"m","response_format":{"type":"json_schema","json_schema":{"name":"s","schema":{"type":"object",)"
     R"("properties":{"zeta":{"type":"string"},"alpha":{"type":"number"}}}}},"messages":[],"max_completion_tokens":9,)"
     R"("seed":1,"n":2,"metadata":{"k":"v"},"store":false,"parallel_tool_calls":false,"reasoning_effort":"low",)"
     R"("logprobs":true,"top_logprobs":2,"logit_bias":{"50256":-100},"prediction":null})",
     R"({"model":"m","messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"s","schema":{"type":"object",)"
     R"("properties":{"zeta":{"type":"string"},"alpha":{"type":"number"}}}}},"max_completion_tokens":9,)"
     R"("seed":1,"n":2,"metadata":{"k":"v"},"store":false,"parallel_tool_calls":false,"reasoning_effort":"low",)"
     R"("logprobs":true,"top_logprobs":2,"logit_bias":{"50256":-100},"prediction":null})"},
};

// Holds nothing but the parameter, which lets one test body run over both accepted tables.
class AcceptedTest : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedTest, ReadsAndWritesBackCompact) {
  const auto& c = GetParam();
  auto request = read_chat_request(c.input);
  // Has to be an ASSERT: the next step dereferences the result, which holds an error and no
  // request when reading failed.
  ASSERT_TRUE(request) << request.error().text();
  // Taken from the record, not from the input, so whatever the reader failed to keep is missing
  // here and shows against the expected text.
  std::string written = write_chat_request(*request);
  EXPECT_EQ(written, c.written);
  // The written form reads back to the same record and writes identically.
  auto again = read_chat_request(written);
  ASSERT_TRUE(again) << again.error().text();
  // Equal text alone would not reveal a value that was read into the record but left out by the
  // writer. Comparing the two records does.
  EXPECT_EQ(*again, *request);
  EXPECT_EQ(write_chat_request(*again), written);
}

// Cases are numbered by their place in the table, so a row inserted in the middle renumbers all
// that follow. Appending keeps existing test filters pointing at the same case.
INSTANTIATE_TEST_SUITE_P(Chat, AcceptedTest, testing::ValuesIn(kAccepted),
                         [](const auto& info) { return std::to_string(info.index); });
// The separate prefix keeps the two suites' names apart, since both count from 0.
INSTANTIATE_TEST_SUITE_P(ClientShapes, AcceptedTest, testing::ValuesIn(kClientShapes),
                         [](const auto& info) { return std::to_string(info.index); });

// A document the reader rejects: the kind, the full message and the position (0 when not checked).
struct Rejected {
  // A std::string, not a character pointer, because some rows are computed, such as the 2000
  // nested brackets and the ones built by with_message.
  std::string input;
  Kind kind;
  // Includes the path prefix, as in "stop[1]: ...", but not the position, which only text()
  // appends.
  std::string message;
  // Positions count from 1, even for an empty document, which leaves 0 free to mean unchecked. A
  // row that gives a line must give the column too, as both are compared once the line is set.
  std::size_t line = 0;
  // Points at the offending character, or one past the end when input runs out: the 25 characters
  // of {"model":"m","messages":[ give column 26. A wrong value is reported at its start, a
  // duplicate key at the opening quote of the second one, and a missing field at the closing brace
  // of its object, so {"model":"m"} gives column 13.
  std::size_t column = 0;
};

constexpr auto D = Kind::Data;
constexpr auto S = Kind::Syntax;
// Must stay above kRejected in the same source file: the rows concatenate this string while
// start-up initialises the globals in order of definition. The names are matched by exact case,
// which is why USER and Developer are rejected with this list.
const std::string kRoleList = "expected one of `system`, `user`, `assistant`, `tool`, `developer`, `function`";
// Content is tried against several shapes, so a failure within it is reported for the value as a
// whole: the path stops at content and the position is where that value starts. A part without its
// text, a repeated tag and a plain number all end in this one message.
const std::string kContentMismatch =
    "messages[0].content: data did not match any variant of untagged enum MessageContent";

// Wraps one message into a request.
std::string with_message(const std::string& message) { return R"({"model":"m","messages":[)" + message + "]}"; }

// A few rows mark exact limits. 1024 nested brackets are within the limit, so the run of 2000
// fails at column 1025. For max_tokens the spelling decides, not the value: 2.0 and 1e2 are whole
// numbers but still count as floating point and are refused. 4294967296 is 2^32, one more than a
// u32 holds, and 1e39 exceeds the largest f32, about 3.4e38. An integer beyond 64 bits is already
// a syntax failure, even under a key the records do not know.
const Rejected kRejected[] = {
    // Not JSON: the route answers 400.
    {"", S, "EOF while parsing a value", 1, 1},
    {"  \n ", S, "EOF while parsing a value", 2, 2},
    {R"({"model":"m","messages":[)", S, "EOF while parsing a list", 1, 26},
    {R"({"model":"m",})", S, "key must be a string", 1, 14},
    {R"({"model" "m"})", S, "expected `:`", 1, 10},
    {R"({"model":"m"} x)", S, "trailing characters", 1, 15},
    {R"({"model":"m","messages":[],"seed":01})", S, "invalid number", 1, 36},
    {R"({"model":"m","messages":[],"seed":18446744073709551616})", S, "number out of range", 1, 35},
    {"{\"model\":\"a\x01\"}", S, "control character (\\u0000-\\u001F) found while parsing a string", 1, 12},
    {"{\"model\":\"\xff\"}", S, "invalid unicode code point", 1, 11},
    {R"({"model":"\ud800"})", S, "unexpected end of hex escape", 1, 17},
    {R"({"model":"\ud800\u0041"})", S, "lone leading surrogate in hex escape", 1, 23},
    {R"({"model":nul})", S, "expected ident", 1, 13},
    {std::string(2000, '[') + std::string(2000, ']'), S, "recursion limit exceeded", 1, 1025},
    // JSON, but not a request: the route answers 422.
    {"[]", D, "invalid type: sequence, expected struct ChatCompletionRequest", 1, 1},
    {R"({"messages":[]})", D, "missing field `model`", 1, 15},
    {R"({"model":"m"})", D, "missing field `messages`", 1, 13},
    {R"({"model":"m","model":"n","messages":[]})", D, "duplicate field `model`", 1, 14},
    {R"({"max_tokens":-1})", D, "max_tokens: invalid value: integer `-1`, expected u32", 1, 15},
    {"{\n  \"model\": 5,\n  \"messages\": []\n}", D, "model: invalid type: integer `5`, expected a string", 2, 12},
    {R"({"model":null,"messages":[]})", D, "model: invalid type: null, expected a string"},
    {R"({"model":"m","messages":{}})", D, "messages: invalid type: map, expected a sequence"},
    {R"({"model":"m","messages":["hi"]})", D, "messages[0]: invalid type: string \"hi\", expected struct ChatMessage",
     1, 26},
    {R"({"model":"m","messages":[],"max_tokens":4294967296})", D,
     "max_tokens: invalid value: integer `4294967296`, expected u32"},
    {R"({"model":"m","messages":[],"max_tokens":1.5})", D,
     "max_tokens: invalid type: floating point `1.5`, expected u32"},
    {R"({"model":"m","messages":[],"max_tokens":2.0})", D,
     "max_tokens: invalid type: floating point `2.0`, expected u32"},
    {R"({"model":"m","messages":[],"max_tokens":1e2})", D,
     "max_tokens: invalid type: floating point `100.0`, expected u32"},
    {R"({"model":"m","messages":[],"max_tokens":-25e-8})", D,
     "max_tokens: invalid type: floating point `-0.00000025`, expected u32"},
    {R"({"model":"m","messages":[],"max_tokens":"x"})", D, "max_tokens: invalid type: string \"x\", expected u32"},
    {R"({"model":"m","messages":[],"temperature":"hot"})", D,
     "temperature: invalid type: string \"hot\", expected f32"},
    {R"({"model":"m","messages":[],"temperature":1e39})", D,
     "temperature: invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32"},
    {R"({"model":"m","messages":[],"stream":1})", D, "stream: invalid type: integer `1`, expected a boolean"},
    {R"({"model":"m","messages":[],"stop":5})", D,
     "stop: invalid type: integer `5`, expected a string or a sequence of strings", 1, 35},
    {R"({"model":"m","messages":[],"stop":["a",true]})", D, "stop[1]: invalid type: boolean `true`, expected a string",
     1, 40},
    {R"({"model":"m","messages":[],"stream_options":{}})", D, "stream_options: missing field `include_usage`", 1, 46},
    {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"description":"d"}}]})", D,
     "tools[0].function: missing field `name`"},
    {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":7}}]})", D,
     "tools[0].function.description: invalid type: integer `7`, expected a string"},
    {R"({"model":"m","messages":[],"tool_choice":5})", D,
     "tool_choice: data did not match any variant of untagged enum ToolChoice"},
    {R"({"model":"m","messages":[],"tool_choice":{"type":"function"}})", D,
     "tool_choice: data did not match any variant of untagged enum ToolChoice"},
    // Messages.
    {with_message(R"({"role":"USER","content":"x"})"), D, "messages[0].role: unknown variant `USER`, " + kRoleList, 1,
     34},
    {with_message(R"({"role":"Developer","content":"x"})"), D,
     "messages[0].role: unknown variant `Developer`, " + kRoleList},
    {with_message(R"({"role":7,"content":"x"})"), D,
     "messages[0].role: invalid type: integer `7`, expected enum MessageRole"},
    {with_message(R"({"content":"x"})"), D, "messages[0]: missing field `role`", 1, 40},
    {with_message(R"({"role":"user","content":"a","role":"user"})"), D, "messages[0]: duplicate field `role`", 1, 55},
    {with_message(R"({"role":"user","content":true})"), D, kContentMismatch, 1, 51},
    {with_message(R"({"role":"user","content":5})"), D, kContentMismatch},
    {with_message(R"({"role":"user","content":{"type":"text","text":"a"}})"), D, kContentMismatch},
    {with_message(R"({"role":"user","content":[{"type":7,"input_audio":{}}]})"), D, kContentMismatch},
    {with_message(R"({"role":"user","content":[{"type":"image_url","image_url":"http://x/a.png"}]})"), D,
     kContentMismatch},
    {with_message(R"({"role":"user","content":[{"type":"text","text":"a"},{"text":"b"}]})"), D, kContentMismatch},
    {with_message(R"({"role":"user","content":[{"type":"text"}]})"), D, kContentMismatch},
    {with_message(R"({"role":"user","content":[{"type":"text","text":"a","text":"b"}]})"), D, kContentMismatch},
    {with_message(R"({"role":"user","content":[{"type":"text","type":"text","text":"a"}]})"), D, kContentMismatch},
    {with_message(R"({"role":"user","content":["a"]})"), D, kContentMismatch},
    {with_message(
         R"({"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":{}}}]})"),
     D, "messages[0].tool_calls[0].function.arguments: invalid type: map, expected a string"},
    // The first failure in document order wins over keys found missing at the end.
    {R"({"stream":"yes","model":5})", D, "stream: invalid type: string \"yes\", expected a boolean"},
    // Strings in failure texts are shown escaped.
    {R"({"model":"m","messages":[],"max_tokens":"a\"b\n"})", D,
     R"(max_tokens: invalid type: string "a\"b\n", expected u32)"},
};

class RejectedTest : public testing::TestWithParam<Rejected> {};

// Kind, message and position are separate checks, so one run shows which of them moved when a row
// fails.
TEST_P(RejectedTest, FailsWithPathAndPosition) {
  const auto& c = GetParam();
  auto request = read_chat_request(c.input);
  // The streamed text is evaluated only when the assertion fails, that is, when a request was read
  // after all. Dereferencing it there is valid and shows what the reader made of the document.
  ASSERT_FALSE(request) << write_chat_request(*request);
  const auto& err = request.error();
  EXPECT_EQ(err.kind, c.kind) << err.message;
  EXPECT_EQ(err.message, c.message);
  if (c.line != 0) {
    EXPECT_EQ(err.line, c.line) << err.text();
    EXPECT_EQ(err.column, c.column) << err.text();
  } else {
    // Rows without a position still demand that one was set, since a line of 0 is never a real
    // place.
    EXPECT_NE(err.line, 0u) << "every data failure has a position: " << err.text();
  }
}

INSTANTIATE_TEST_SUITE_P(Chat, RejectedTest, testing::ValuesIn(kRejected),
                         [](const auto& info) { return std::to_string(info.index); });

// Checks the separate path and the assembled text, which the table rows do not look at. Column 34
// follows from the wrapper: 25 characters come before the message and 8 more, {"role":, before the
// value.
TEST(ChatJsonTest, ErrorTextCarriesPathAndPosition) {
  auto r = read_chat_request(with_message(R"({"role":"USER","content":"x"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "messages[0].role");
  EXPECT_EQ(r.error().text(), "messages[0].role: unknown variant `USER`, " + kRoleList + " at line 1 column 34");
}

TEST(ChatJsonTest, InPlaceReadingLeavesTheBodyIntact) {
  std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  // Asks the string to give up spare capacity, so the reader cannot count on room behind the text.
  // The standard lets the library ignore the request, so this makes the case likely without
  // guaranteeing it.
  body.shrink_to_fit();
  // Taken before the read, because the in-place reader gets the string itself and could change it.
  // It is both the reference for the bytes and the input for the ordinary reader.
  const std::string copy = body;
  auto in_place = read_chat_request_in_place(body);
  ASSERT_TRUE(in_place);
  // Whatever the reader does to the buffer while it works, the bytes have to be back once it has
  // returned.
  EXPECT_EQ(body, copy);
  EXPECT_EQ(*in_place, *read_chat_request(copy));

  std::string bad = "{\"model\":";
  // The body ends where a value is due. Running out of input must come back as a syntax error here
  // too; what the buffer holds afterwards is not checked.
  auto failed = read_chat_request_in_place(bad);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_syntax());
}

// Builds the record by hand instead of reading it, so the writer is tested without relying on the
// reader.
TEST(ChatJsonTest, WritesFloatsInShortestFormAndOmitsAbsentOptionals) {
  ChatCompletionRequest request;
  request.model = "m";
  // The nearest float to 0.1 is about 0.10000000149. The writer has to pick the shortest digits
  // that lead back to the same float, 0.1, which it would miss by widening the value to double
  // first.
  request.temperature = 0.1f;
  request.top_p = 0.95f;
  request.messages.push_back(
      {MessageRole::User, MessageContent::text("a\x1f"), std::nullopt, std::nullopt, std::nullopt});
  // An optional that holds an empty list differs from an empty optional: this message is written
  // with "tool_calls":[] while the one before has no such key. The image part gives no detail, and
  // none is written.
  request.messages.push_back({MessageRole::Assistant,
                              MessageContent::parts({ContentPart::text("t"), ContentPart::image("u")}), "bot",
                              std::nullopt, std::vector<ToolCall>{}});
  // The raw parameters go into the output as the text they hold, so they have to be valid JSON
  // already.
  request.tools = std::vector<Tool>{{"function", {"f", "d", RawJson{R"({"a":1})"}}}};
  request.tool_choice = ToolChoice{ToolChoiceObject{"function", {"f"}}};
  EXPECT_EQ(
      write_chat_request(request),
      R"({"model":"m","messages":[{"role":"user","content":"a\u001f"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"t"},{"type":"image_url","image_url":{"url":"u"}}],)"
      R"("name":"bot","tool_calls":[]}],"temperature":0.1,"top_p":0.95,)"
      R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"a":1}}}],)"
      R"("tool_choice":{"type":"function","function":{"name":"f"}}})");
}

// The good reply also carries members that the checks never ask for, such as logprobs and
// system_fingerprint, and must be read in spite of them.
TEST(ChatJsonTest, ReadsTheLocalServersReply) {
  const std::string reply =
      R"({"id":"r1","object":"chat.completion","created":18446744073709551615,"model":"local",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"{\"intent\":\"SHELL\"}"},)"
      R"("finish_reason":"stop","logprobs":null}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15},)"
      R"("system_fingerprint":"x"})";
  auto response = read_chat_response(reply);
  ASSERT_TRUE(response) << response.error().text();
  // This is 2^64 - 1, the largest value of the field. A detour through double would round it to
  // 2^64, so the check proves that the integer is read as one.
  EXPECT_EQ(response->created, 18446744073709551615u);
  // Asserted before indexing, because choices[0] on an empty list would be undefined behaviour.
  ASSERT_EQ(response->choices.size(), 1u);
  // The content is a string that itself holds JSON. Reading removes one level of escaping and
  // leaves the inner document as text.
  EXPECT_EQ(response->choices[0].message.content.text_content(), R"({"intent":"SHELL"})");
  EXPECT_EQ(response->choices[0].finish_reason, "stop");
  EXPECT_EQ(response->usage, (Usage{10, 5, 15}));

  // One edit of the good reply: the first occurrence of from becomes to, and message is the
  // failure this must cause.
  struct Case {
    std::string from, to, message;
  };
  // Each edit leaves the document valid JSON, so that the failure is one of data and not of
  // syntax. That is why removing usage takes its leading comma along. Renaming total_tokens to
  // total shows that an unknown key is passed over and the absence of the known one is what gets
  // reported.
  const Case failures[] = {
      {R"("finish_reason":"stop")", R"("finish_reason":null)",
       "choices[0].finish_reason: invalid type: null, expected a string"},
      {R"(,"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})", "", "missing field `usage`"},
      {R"("total_tokens":15)", R"("total":15)", "usage: missing field `total_tokens`"},
      {R"("created":18446744073709551615)", R"("created":-1)", "created: invalid value: integer `-1`, expected u64"},
      {R"("index":0)", R"("index":4294967296)", "choices[0].index: invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& f : failures) {
    std::string doc = reply;
    // Should the reply change so that from no longer occurs, find gives npos and replace throws
    // std::out_of_range. The case then fails loudly instead of testing the unedited reply.
    doc.replace(doc.find(f.from), f.from.size(), f.to);
    auto r = read_chat_response(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().kind, Kind::Data);
    EXPECT_EQ(r.error().message, f.message);
  }
}

// The text of a message is its text parts joined by newlines. The formatter and the search are
// both held to that same view.
TEST(MessageContentTest, TextContentAndContains) {
  // Text and images alternate so that a skipped part lies between two kept ones and another comes
  // last; neither may leave an extra newline.
  const auto parts = MessageContent::parts(
      {ContentPart::text("a"), ContentPart::image("u"), ContentPart::text("b"), ContentPart::image("v")});
  struct Case {
    MessageContent content;
    std::string text;
  };
  // The newline separates text parts and depends on their number, not on their length: two empty
  // texts give "\n", while an empty list or a lone image gives "". A part of another type is
  // dropped with its separator, so a, file, b gives "a\nb" with a single newline.
  const Case cases[] = {
      {MessageContent::text("plain"), "plain"},
      {MessageContent::parts({}), ""},
      {MessageContent::parts({ContentPart::image("u")}), ""},
      {parts, "a\nb"},
      {MessageContent::parts({ContentPart::text(""), ContentPart::text("")}), "\n"},
      {MessageContent::parts({ContentPart::text("a"), ContentPart{ContentPart::Other{RawJson{R"({"type":"file"})"}}},
                              ContentPart::text("b")}),
       "a\nb"},
      {MessageContent::none(), ""},
      {MessageContent::none(false), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.content.text_content(), c.text);
    EXPECT_EQ(fmt::format("{}", c.content), c.text);
    // An empty search text is found everywhere, even in content that has no text at all.
    EXPECT_TRUE(c.content.contains(""));
  }
  // The match spans two parts with an image between them, so the search has to see the joined text
  // and not one part at a time.
  EXPECT_TRUE(parts.contains("a\nb"));
  EXPECT_FALSE(parts.contains("u"));  // image URLs are not text
  // The search is case-sensitive.
  EXPECT_FALSE(MessageContent::text("error").contains("Error"));
  EXPECT_TRUE(MessageContent::text("an Error here").contains("Error"));
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// The outline is the same reader storing less: every document fails at each depth alike, with the
// same kind, text and position. Beyond the rejections above, failures that lie past or inside
// what the outline keeps nothing of.
const Rejected kOutlineRejected[] = {
    {R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"user","content":[{"type":"text","text":1}]}]})",
     D, "messages[1].content: data did not match any variant of untagged enum MessageContent"},
    {R"({"model":"m","stream":true,"messages":[{"role":"tool","content":"x","tool_call_id":7}]})", D,
     "messages[0].tool_call_id: invalid type: integer `7`, expected a string"},
    {R"({"stream":true,"messages":[{"role":"user","content":[{"type":"file","file":{}}]}],"extra":[1,{"a":2}]})", D,
     "missing field `model`"},
    {R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_usage":"yes"}})", D,
     "stream_options.include_usage: invalid type: string \"yes\", expected a boolean"},
    {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{}}},{"type":1}]})",
     D, "tools[1].type: invalid type: integer `1`, expected a string"},
    {R"({"model":"m","messages":[],"stream":true,"stream":true})", D, "duplicate field `stream`"},
    {R"({"model":"m","messages":[],"stream":true,"stop":["a"],"tool_choice":{"type":"function"}})", D,
     "tool_choice: data did not match any variant of untagged enum ToolChoice"},
};

// Takes the ordinary reader's error as the reference and compares each depth with it as a whole,
// so path and position must agree even in rows that state no position.
TEST(ChatDepthTest, EveryDepthRejectsAlike) {
  std::vector<Rejected> cases(std::begin(kRejected), std::end(kRejected));
  cases.insert(cases.end(), std::begin(kOutlineRejected), std::end(kOutlineRejected));
  for (const auto& c : cases) {
    // Cut to 200 characters because one of the inputs is 4000 brackets long.
    SCOPED_TRACE(c.input.substr(0, 200));
    auto whole = read_chat_request(c.input);
    ASSERT_FALSE(whole);
    // The rows of kOutlineRejected are not run by RejectedTest, so this is where their messages
    // are checked.
    EXPECT_EQ(whole.error().message, c.message);
    for (ChatDepth depth : {ChatDepth::Whole, ChatDepth::Outline, ChatDepth::OutlineWhenStreamed}) {
      // The in-place reader needs a string it may modify, and the table is const. A fresh copy for
      // each depth also keeps one read from affecting the next.
      std::string body = c.input;
      auto read = read_chat_in_place(body, depth);
      ASSERT_FALSE(read) << static_cast<int>(depth);
      EXPECT_EQ(read.error(), whole.error()) << static_cast<int>(depth) << ": " << read.error().text();
    }
  }
}

// What the outline keeps is what the whole request says of itself.
TEST(ChatDepthTest, OutlineAgreesWithTheWholeRequest) {
  // The first body must stay first, as its counts are checked by number at the end. The others
  // vary the stream settings: null, false, and true. "stream" stands before the messages in the
  // first body and after them in the last, so the choice of depth cannot rest on seeing it early.
  std::vector<std::string> bodies = {
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"h\u00e9llo"},{"role":"assistant",
          "content":null,"tool_calls":[]},{"role":"user","content":[{"type":"text","text":"ab"},
          {"type":"image_url","image_url":{"url":"u"}},{"type":"file","text":"not counted"},{"text":"c\n","type":"text"}]},
          {"role":"user","content":[{"type":"text","text":""}]},{"role":"tool"}]})",
      R"({"model":"gpt","messages":[],"stream":null,"stream_options":null})",
      R"({"model":"gpt","messages":[],"stream":false,"stream_options":{"include_usage":false}})",
      R"({"model":"m","messages":[{"role":"user","content":[]}],"stream":true,"stream_options":{"include_usage":true}})",
  };
  for (const auto& c : kAccepted) bodies.push_back(c.input);
  for (const auto& c : kClientShapes) bodies.push_back(c.input);
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 200));
    auto whole = read_chat_request(body);
    ASSERT_TRUE(whole) << whole.error().text();
    // Derived from the complete record, this is the reference for an outline that was read
    // directly without keeping the rest.
    const ChatRequestOutline expected = outline_of(*whole);
    auto outlined = read_chat(body, ChatDepth::Outline);
    ASSERT_TRUE(outlined) << outlined.error().text();
    ASSERT_TRUE(std::holds_alternative<ChatRequestOutline>(*outlined));
    EXPECT_EQ(std::get<ChatRequestOutline>(*outlined), expected);

    auto chosen = read_chat(body, ChatDepth::OutlineWhenStreamed);
    ASSERT_TRUE(chosen) << chosen.error().text();
    // A streamed request must come back as the outline and any other as the complete record.
    // Should the variant hold the wrong one, std::get throws and the test fails.
    if (expected.stream) {
      EXPECT_EQ(std::get<ChatRequestOutline>(*chosen), expected);
    } else {
      EXPECT_EQ(std::get<ChatCompletionRequest>(*chosen), *whole);
    }
    // At full depth the complete record is due even for a streamed request.
    EXPECT_EQ(std::get<ChatCompletionRequest>(*read_chat(body, ChatDepth::Whole)), *whole);
  }
  // Dereferenced without a check because the loop has already asserted that this body reads at
  // this depth.
  const ChatRequestOutline first = std::get<ChatRequestOutline>(*read_chat(bodies[0], ChatDepth::Outline));
  EXPECT_EQ(first, (ChatRequestOutline{"m", 5, 6 + 2 + 1 + 2, true, false}));
}

}  // namespace
}  // namespace quorvane
