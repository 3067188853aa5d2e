/*
 * Exercises three pipeline steps, each built from its own config: one judges image paths, one
 * turns the last user message into proposed local commands, and one shortens long text. The steps
 * do not feed one another here. Most tests are tables of inputs and expected results compared as
 * whole values, so a changed field, reason string or line ending fails a case. The image paths
 * name no files that the tests create, so the verdicts rest on the text of the path.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/context_compressor.hpp"
#include "pipeline/image_processor.hpp"
#include "pipeline/tool_preselector.hpp"

namespace quorvane {
namespace {

// Sets just the role and a plain text content. The other fields keep their defaults, which matters
// where whole messages are compared.
ChatMessage message(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent::text(std::move(text));
  return m;
}

// Every line ends in a line feed, the last one too, so numbered_lines(20) is an exact prefix of
// numbered_lines(25). The cutting cases rely on that.
std::string numbered_lines(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Image processor

TEST(ImageProcessorTest, DecorativePathsWithDefaultDirectories) {
  const ImageProcessor processor{ImagePipelineConfig{}};
  struct Case {
    std::string path;
    bool decorative;
  };
  // One ground is enough for a path to be decorative: an ignored directory, a suffix or a telling
  // word. The paths are in lower case because this method does not convert them itself.
  const Case cases[] = {
      {"web/static/chart.png", true},            // ignored directory between slashes
      {"photos/img.png", false},                 // "img" is not enclosed in separators
      {"img/chart.png", false},                  // no leading separator
      {"c:\\project\\assets\\chart.png", true},  // backslash form
      {"c:\\project/assets\\chart.png", false},  // mixed separators do not enclose
      {"screenshots/chart.png", false},
      {"diagram.svg", true},
      {"favicon.ico", true},
      {"/tmp/chart.svg.png", false},    // ".svg" only counts at the end
      {"/tmp/heroic_chart.png", true},  // "hero" anywhere
      {"/tmp/iconography.png", true},   // "icon" anywhere
      {"https://example.test/u/avatar?s=64", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(processor.is_decorative_path(c.path), c.decorative) << c.path;
}

TEST(ImageProcessorTest, ConfiguredDirectoriesAreUsedAsWritten) {
  ImagePipelineConfig config;
  // The name is split into two literals because a hex escape takes in every hex digit after it:
  // written in one piece, the "d" of "dia" would be read as part of \xA9.
  config.ignored_directories = {"Assets",
                                "m\xC3\xA9"
                                "dia"};  // média
  const ImageProcessor processor{config};
  // The caller lower-cases the path, so a directory name with a capital never matches.
  EXPECT_FALSE(processor.is_decorative_path("/p/assets/chart.png"));
  // Even a path spelled exactly like the configured "Assets" is kept, because process_image
  // compares its lower-cased copy.
  EXPECT_EQ(processor.process_image({"/p/Assets/chart.png", std::nullopt}).transmission, ImageTransmission::Compressed);
  EXPECT_TRUE(
      processor.is_decorative_path("/p/m\xC3\xA9"
                                   "dia/chart.png"));
  // The defaults are replaced, not extended.
  EXPECT_FALSE(processor.is_decorative_path("/p/static/chart.png"));
  // process_image lower-cases beyond ASCII: "MÉDIA" must become "média" to match.
  EXPECT_EQ(processor
                .process_image({"/p/M\xC3\x89"
                                "DIA/chart.png",
                                std::nullopt})
                .transmission,
            ImageTransmission::Drop);
}

TEST(ImageProcessorTest, ProcessImageLowerCasesAndBuildsTheRecord) {
  const ImageProcessor processor{ImagePipelineConfig{}};

  // The upper-case suffix must survive in both path fields of the record, although the checks work
  // on a lower-cased copy.
  const ImageProcessingResult kept = processor.process_image({"screenshots/chart.PNG", std::nullopt});
  EXPECT_EQ(kept, (ImageProcessingResult{"screenshots/chart.PNG",
                                         "Image passed relevance check, using compressed format", std::nullopt,
                                         std::nullopt, "screenshots/chart.PNG", ImageTransmission::Compressed}));

  // Lower-casing precedes the suffix and directory tests; the record keeps the original case.
  for (std::string path : {"diagram.SVG", "Web/STATIC/chart.png", "C:\\Site\\Logo.PNG"}) {
    // Each path is dropped on a different ground: the first by its suffix, the second by a
    // directory, the third by the word "logo". The "ctx" given with the path leaves no trace in
    // the record.
    const ImageProcessingResult dropped = processor.process_image({path, "ctx"});
    // The reason text is the same for all three grounds, and a dropped image has no processed
    // path.
    EXPECT_EQ(dropped, (ImageProcessingResult{path, "Decorative image (logo/icon/favicon)", std::nullopt, std::nullopt,
                                              std::nullopt, ImageTransmission::Drop}))
        << path;
  }
}

TEST(ImageProcessorTest, DecorativeImageIsKeptWhenDroppingIsOff) {
  ImagePipelineConfig config;
  // With this off, a path that counts as decorative is treated like any other image, down to the
  // same reason text.
  config.drop_decorative = false;
  const ImageProcessor processor{config};
  const ImageProcessingResult result = processor.process_image({"/site/favicon.ico", std::nullopt});
  EXPECT_EQ(result.transmission, ImageTransmission::Compressed);
  EXPECT_EQ(result.reason, "Image passed relevance check, using compressed format");
  EXPECT_EQ(result.processed_path, "/site/favicon.ico");
}

// ---------------------------------------------------------------------------------------------
// Tool pre-selector

const LocalCommand kListSrc{"ls", {"-la", "src"}, std::nullopt, false};
// Differs from the src listing just in its directory argument.
const LocalCommand kListTests{"ls", {"-la", "tests"}, std::nullopt, false};
const LocalCommand kFindFiles{"find", {".", "-type", "f"}, std::nullopt, false};

// The wording selects among fixed commands, and none of it ends up in their arguments. Listing and
// counting are tested separately, and the listing comes first in the result even when the text
// asks for the count first, as in "how many files are in src? list them". Matching is by
// substring: "my account profile" contains "count" and "file", so it proposes the find command.
TEST(ToolPreSelectorTest, ExtractCommandsFromLastUserText) {
  const ToolPreSelector selector{ToolExecutionConfig{}};
  struct Case {
    std::string text;
    std::vector<LocalCommand> expected;
  };
  const Case cases[] = {
      {"Show me what's in src", {kListSrc}},
      {"What's in SRC?", {kListSrc}},
      {"List the tests and count all files", {kListTests, kFindFiles}},
      {"how many files are in src? list them", {kListSrc, kFindFiles}},
      {"list src and tests", {kListSrc}},           // "test" only when "src" is absent
      {"Show me the latest commit", {kListTests}},  // "latest" holds "test"
      {"show me the readme", {}},                   // listing verb but neither directory
      {"How many lines?", {}},                      // "file" missing
      {"my account profile", {kFindFiles}},         // substrings, not words
      {"count the tests", {}},                      // no listing verb, no "file"
      {"what\xE2\x80\x99s in src", {}},             // only the ASCII apostrophe counts
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selector.extract_commands({message(MessageRole::User, c.text)}), c.expected) << c.text;
  }
}

// The search stops at the last user message even when that one proposes nothing: "thanks" does not
// fall back to the earlier "list src".
TEST(ToolPreSelectorTest, ReadsOnlyTheLastUserMessage) {
  const ToolPreSelector selector{ToolExecutionConfig{}};
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    std::vector<LocalCommand> expected;
  };
  // The role is not set here, so the case depends on a default ChatMessage being a user message.
  ChatMessage parts_message;
  // The verb and the directory sit in different parts, so the listing is found only if the parts
  // are read together, as "list\nsrc".
  parts_message.content = MessageContent::parts(
      {ContentPart::text("LIST"), ContentPart::image("http://127.0.0.1/src.png"), ContentPart::text("SRC")});
  ChatMessage image_only;
  // The URL contains both "list" and "src", so reading it as text would wrongly propose a listing.
  image_only.content = MessageContent::parts({ContentPart::image("http://127.0.0.1/list/src.png")});
  const Case cases[] = {
      {"earlier user message ignored",
       {message(MessageRole::User, "list src"), message(MessageRole::Assistant, "ok"),
        message(MessageRole::User, "thanks")},
       {}},
      {"later assistant message ignored",
       {message(MessageRole::User, "list src"), message(MessageRole::Assistant, "count the files")},
       {kListSrc}},
      {"no user message", {message(MessageRole::System, "list src"), message(MessageRole::Tool, "list src")}, {}},
      {"no messages", {}, {}},
      // Text parts are lower-cased and joined by a line feed; an image URL is not text.
      {"text parts", {parts_message}, {kListSrc}},
      {"image parts only", {image_only}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(selector.extract_commands(c.messages), c.expected) << c.name;
}

// Shell needs no minimum confidence, so even 0.0 proposes. SimpleCode must exceed 0.8: 0.8 gives
// nothing and 0.81 gives the listing. The other intents tried here propose nothing even at 0.99 or
// 1.0, and a disabled config overrules them all.
TEST(ToolPreSelectorTest, SelectGatesOnEnabledIntentAndConfidence) {
  // This text yields a listing whenever it is examined, so an empty result below comes from the
  // gate and not from the wording.
  const std::vector<ChatMessage> messages{message(MessageRole::User, "Show me what's in src")};
  struct Case {
    Intent intent;
    float confidence;
    bool enabled;
    bool proposes;
  };
  const Case cases[] = {
      {Intent::Shell, 0.1f, true, true},       {Intent::Shell, 0.0f, true, true},
      {Intent::SimpleCode, 0.8f, true, false},  // strictly above 0.8
      {Intent::SimpleCode, 0.81f, true, true}, {Intent::Debug, 0.99f, true, false},
      {Intent::Meta, 1.0f, true, false},       {Intent::Unknown, 1.0f, true, false},
      {Intent::Shell, 1.0f, false, false},     {Intent::SimpleCode, 0.9f, false, false},
  };
  for (const Case& c : cases) {
    ToolExecutionConfig config;
    config.enabled = c.enabled;
    const ToolPreSelector selector{config};
    const auto commands = selector.select({c.intent, c.confidence, "", std::nullopt}, messages);
    // A closed gate gives an empty list, the same result as a message that matches nothing.
    EXPECT_EQ(commands, c.proposes ? std::vector<LocalCommand>{kListSrc} : std::vector<LocalCommand>{})
        << c.intent << " " << c.confidence << " enabled=" << c.enabled;
  }
}

// ---------------------------------------------------------------------------------------------
// Context compressor

ContextCompressor compressor_with_limit(std::uint64_t limit) {
  // Sets the limit through the listing field, which is the one that compress obeys.
  TextCompressionConfig config;
  config.max_files_in_listing = limit;
  // In the cases with a limit of 20, a compressor that read this field instead would cut after the
  // first line.
  config.max_lines_per_file = 1;  // must not be the limit used
  return ContextCompressor{config};
}

TEST(ContextCompressorTest, CompressCountsLinesAndCuts) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::string text;
    std::string expected;
  };
  // A line ends at a line feed, together with one carriage return directly before it. In
  // "a\r\r\nb" the first line is therefore "a\r", and the cut writes it as "a\r\n". With limit 0,
  // the empty text has zero lines and so is not over the limit, while "one line" leaves just the
  // notice. The NUL cases pass an explicit length because a string built from a bare literal would
  // stop at the NUL.
  const Case cases[] = {
      {"at the limit", 20, numbered_lines(20), numbered_lines(20)},
      {"over the limit", 20, numbered_lines(25),
       "[Output truncated: 25 lines -> showing first 20]\n" + numbered_lines(20)},
      {"unterminated last line counts", 2, "a\nb\nc", "[Output truncated: 3 lines -> showing first 2]\na\nb\n"},
      {"final feed opens no line", 2, "a\nb\n", "a\nb\n"},
      {"crlf cut drops the carriage returns", 2, "a\r\nb\r\nc",
       "[Output truncated: 3 lines -> showing first 2]\na\nb\n"},
      {"crlf within the limit is untouched", 3, "a\r\nb\r\nc", "a\r\nb\r\nc"},
      {"lone carriage return is no line end", 1, "a\rb\rc", "a\rb\rc"},
      {"only the last carriage return belongs to the ending", 1, "a\r\r\nb",
       "[Output truncated: 2 lines -> showing first 1]\na\r\n"},
      {"empty lines count", 2, "\n\n\n", "[Output truncated: 3 lines -> showing first 2]\n\n\n"},
      {"empty crlf lines", 1, "\r\n\r\n", "[Output truncated: 2 lines -> showing first 1]\n\n"},
      {"limit 0 leaves the notice alone", 0, "one line", "[Output truncated: 1 lines -> showing first 0]\n"},
      {"limit 0 keeps the empty text", 0, "", ""},
      {"empty text", 20, "", ""},
      // Thousands of line feeds in a row: nothing but endings, at the limit and one above it.
      {"dense feeds at the limit", 5003, std::string(5003, '\n'), std::string(5003, '\n')},
      {"dense feeds over the limit", 5002, std::string(5003, '\n'),
       "[Output truncated: 5003 lines -> showing first 5002]\n" + std::string(5002, '\n')},
      {"NUL bytes are ordinary", 1, std::string("a\0\nb", 4),
       "[Output truncated: 2 lines -> showing first 1]\n" + std::string("a\0\n", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(compressor_with_limit(c.limit).compress(c.text), c.expected) << c.name;
}

// User messages have their text parts joined and cut, while the other roles pass through unchanged
// however long they are.
TEST(ContextCompressorTest, CompressMessagesFlattensUserMessagesOnly) {
  const ContextCompressor compressor = compressor_with_limit(2);

  // Joined by a line feed, the two text parts make "first\nsecond\nthird": three lines against a
  // limit of 2, although neither part is over the limit alone.
  ChatMessage user_parts;
  user_parts.content = MessageContent::parts(
      {ContentPart::text("first"), ContentPart::image("http://127.0.0.1/a.png"), ContentPart::text("second\nthird")});
  user_parts.name = "dev";
  // With no text to join, the list must stay as it is and gain no empty text part.
  ChatMessage user_images;
  user_images.content = MessageContent::parts({ContentPart::image("http://127.0.0.1/a.png")});
  // One line is within the limit, so its carriage return must survive, and so must the tool call
  // id.
  ChatMessage user_short = message(MessageRole::User, "short\r\n");
  user_short.tool_call_id = "call-1";
  // At 30 lines this is far over the limit of 2, so it stays whole only because of its role. The
  // same holds for the system, tool and developer messages.
  ChatMessage assistant = message(MessageRole::Assistant, numbered_lines(30));
  assistant.tool_calls = std::vector<ToolCall>{{"call-1", "function", {"ls", "{}"}}};
  ChatMessage system = message(MessageRole::System, numbered_lines(30));
  // Both the length and the list form would change in a user message; for a tool message neither
  // may.
  ChatMessage tool_parts;
  tool_parts.role = MessageRole::Tool;
  tool_parts.content = MessageContent::parts({ContentPart::text(numbered_lines(30)), ContentPart::image("x")});

  // "a\nb" is exactly two lines, so nothing is cut, yet the list still turns into plain text.
  ChatMessage user_text_parts;
  user_text_parts.content = MessageContent::parts({ContentPart::text("a"), ContentPart::text("b")});
  ChatMessage developer = message(MessageRole::Developer, numbered_lines(30));
  // An assistant message without content must pass through with its content still absent, not
  // turned into an empty text.
  ChatMessage tool_call_only;
  tool_call_only.role = MessageRole::Assistant;
  tool_call_only.content = MessageContent::none();

  // Each input message gives one output message in the same place, which is what lets the check
  // below address the flattened one by index.
  const std::vector<ChatMessage> out = compressor.compress_messages(
      {user_parts, assistant, user_images, system, user_short, tool_parts, user_text_parts, developer, tool_call_only});

  // The text parts are joined and cut in the place of the first; the image stays where it was.
  ChatMessage expected_parts;
  expected_parts.content =
      MessageContent::parts({ContentPart::text("[Output truncated: 3 lines -> showing first 2]\nfirst\nsecond\n"),
                             ContentPart::image("http://127.0.0.1/a.png")});
  // The name belongs to the message and not to its content, so it must outlast the rewriting of
  // the parts.
  expected_parts.name = "dev";
  const std::vector<ChatMessage> expected{
      expected_parts, assistant,     user_images, system, user_short, tool_parts, message(MessageRole::User, "a\nb"),
      developer,      tool_call_only};
  // Comparing whole messages also catches a lost name, tool call or id, not just wrong text.
  EXPECT_EQ(out, expected);
  // A list of text parts alone leaves as plain text.
  EXPECT_NE(out[6].content.as_text(), nullptr);

  // No messages in means no messages out, without a notice.
  EXPECT_TRUE(compressor.compress_messages({}).empty());
}

}  // namespace
}  // namespace quorvane
