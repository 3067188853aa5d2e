/*
 * Pins down how YAML text and files on disk become a Config. Two table-driven suites feed strings
 * to Config::from_yaml: accepted documents are compared as a whole with a default Config that the
 * row's lambda has edited, rejected ones by error kind and message. A fixture then moves the file
 * tests into a temporary directory with their own home, and checks which candidate Config::load
 * picks and how read failures are reported. The remaining tests tie the shipped default file to
 * the built-in defaults and feed malformed bytes to the parser. The fixture changes the
 * environment and the working directory, which the whole process shares, so its tests cannot run
 * on parallel threads.
 */
#include "config/config.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// ---------------------------------------------------------------------------------------------
// YAML text -> Config

struct AcceptedCase {
  const char* name;
  const char* yaml;
  std::function<void(Config&)> expect;  // applied to Config{} to build the expected value
};

// Holds no state of its own; TEST_P needs a class that carries the parameter type, and the table
// below supplies the rows.
class ConfigAcceptsTest : public testing::TestWithParam<AcceptedCase> {};

// Builds the expected value by editing a default Config, then compares both through Config's own
// operator==. A row therefore also fails when the parser changes a compared field that its lambda
// does not mention.
TEST_P(ConfigAcceptsTest, YieldsExpectedConfig) {
  const auto& c = GetParam();
  auto loaded = Config::from_yaml(c.yaml);
  // Must be an ASSERT: it leaves the test on failure, so the dereference of loaded below runs only
  // when there is a value.
  ASSERT_TRUE(loaded) << loaded.error().text();
  Config expected;
  c.expect(expected);
  EXPECT_EQ(*loaded, expected);
}

// For documents that must load as plain defaults, such as an empty file, or one whose keys are all
// unknown.
void no_change(Config&) {}

// Full text of the warning, shared by the three RetiredUpstreamClient rows, so a change of wording
// in the loader has to be repeated here once.
const std::string kUpstreamClientRetired =
    "server.upstream-client no longer selects anything: quorvane has one outgoing client; remove the key";

// A row's name becomes the last part of the test's name, as in
// Fixtures/ConfigAcceptsTest.YieldsExpectedConfig/EmptyMapping. GoogleTest requires these names to
// be unique within the suite and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ConfigAcceptsTest,
    testing::Values(
        AcceptedCase{"EmptyMapping", "{}\n", no_change}, AcceptedCase{"EmptyFile", "", no_change},
        AcceptedCase{"OnlyComments", "# nothing here\n  # still nothing\n", no_change},
        AcceptedCase{"EmptyDocument", "---\n", no_change},
        AcceptedCase{"UnknownKeysSkipped", "extra: [1, 2]\nserver:\n  colour: blue\n  bind: \"0.0.0.0:9\"\n",
                     [](Config& c) { c.server.bind = "0.0.0.0:9"; }},
        AcceptedCase{"UnderscoreSpellingIgnored", "llm:\n  max_context: 1\n", no_change},
        // Any http or https URL with a host: the scheme in any case, an IPv6 host, user info, an empty port.
        AcceptedCase{"UrlForms",
                     "server:\n  upstream-url: \"HTTPS://user@[::1]:8443\"\n"
                     "llm:\n  endpoint: \"http://gpu-box:/v1/chat/completions?x=1\"\n",
                     [](Config& c) {
                       // The URL is expected back exactly as written: validation accepts the
                       // upper-case scheme but does not rewrite it in lower case.
                       c.server.upstream_url = "HTTPS://user@[::1]:8443";
                       // The colon with no port after it passes validation and is kept, as is the
                       // query string.
                       c.llm.endpoint = "http://gpu-box:/v1/chat/completions?x=1";
                     }},
        AcceptedCase{"JsonLogs", "logging:\n  format: json\n", [](Config& c) { c.logging.format = "json"; }},
        AcceptedCase{"RoutingPresentEmptiesIntentLists", "routing:\n  confidence-threshold: 0.5\n",
                     [](Config& c) {
                       // A section that is present but omits its lists gets empty lists, not the
                       // built-in SHELL, META and so on. Those defaults survive only when the
                       // whole section is absent, as ConfigDefaults below shows.
                       c.routing.local_only_intents.clear();
                       c.routing.remote_only_intents.clear();
                       c.routing.confidence_threshold = 0.5f;
                     }},
        AcceptedCase{"ToolExecutionPresentEmptiesConfirmationList", "tool-execution:\n  enabled: false\n",
                     [](Config& c) {
                       // Same rule as for routing: the section is present without the list, so the
                       // built-in "rm" entry is gone.
                       c.tool_execution.enabled = false;
                       c.tool_execution.require_confirmation_for.clear();
                     }},
        AcceptedCase{"ThresholdZero",
                     "routing:\n  confidence-threshold: 0.0\n  local-only-intents: [SHELL]\n"
                     "  remote-only-intents: []\n",
                     [](Config& c) {
                       // The lower bound is inclusive: 0.0 loads, while -0.1 is in the rejected
                       // table.
                       c.routing.confidence_threshold = 0.0f;
                       c.routing.local_only_intents = {"SHELL"};
                       c.routing.remote_only_intents.clear();
                     }},
        AcceptedCase{"ThresholdOne", "routing:\n  confidence-threshold: 1.0\n",
                     [](Config& c) {
                       // Sets the whole section by position: two empty lists, the threshold at its
                       // inclusive upper bound, and a last member that stays true although the
                       // YAML does not mention it. Reordering the members of RoutingConfig means
                       // revisiting this line.
                       c.routing = RoutingConfig{{}, {}, 1.0f, true};
                     }},
        AcceptedCase{"JpegQualityBounds", "image-pipeline:\n  jpeg-quality: 100\n",
                     [](Config& c) { c.image_pipeline.jpeg_quality = 100; }},
        AcceptedCase{"MergeKeyWithInlineMappings",
                     "image-pipeline:\n  <<: {max-dimension: 7, jpeg-quality: 5}\n  jpeg-quality: 9\n"
                     "llm:\n  <<: [{top-k: 3}, {top-k: 4, model: tiny}]\n",
                     [](Config& c) {
                       // Comes only from the merged mapping, since the section itself does not set
                       // it.
                       c.image_pipeline.max_dimension = 7;
                       // The section's own key beats the merged one: 9 is kept, not 5.
                       c.image_pipeline.jpeg_quality = 9;
                       // With a list of mappings under the merge key, the earlier one wins: top-k
                       // is 3 from the first, not 4 from the second.
                       c.llm.top_k = 3;
                       // The first mapping has no model, so the second still fills it in.
                       c.llm.model = "tiny";
                     }},
        AcceptedCase{"MaxBodyBounds", "server:\n  max-body-mb: 1024\n", [](Config& c) { c.server.max_body_mb = 1024; }},
        AcceptedCase{"MaxResponseBounds", "server:\n  max-response-mb: 4096\n",
                     [](Config& c) { c.server.max_response_mb = 4096; }},
        AcceptedCase{"WorkersBound", "server:\n  workers: 256\n", [](Config& c) { c.server.workers = 256; }},
        // The key that chose the outgoing client selects nothing now: whatever its value, and
        // however it got into the section, it is warned about once and the rest is read.
        AcceptedCase{"RetiredUpstreamClientCurl", "server:\n  upstream-client: curl\n  workers: 3\n",
                     [](Config& c) {
                       c.server.workers = 3;
                       c.warnings = {kUpstreamClientRetired};
                     }},
        AcceptedCase{"RetiredUpstreamClientAnyValue", "server:\n  upstream-client: {any: [1, libcurl]}\n",
                     [](Config& c) { c.warnings = {kUpstreamClientRetired}; }},
        AcceptedCase{"RetiredUpstreamClientMerged", "shared: &base\n  upstream-client: native\nserver:\n  <<: *base\n",
                     [](Config& c) { c.warnings = {kUpstreamClientRetired}; }},
        AcceptedCase{"UpstreamHttp2Off", "server:\n  upstream-http2: false\n",
                     [](Config& c) { c.server.upstream_http2 = false; }},
        AcceptedCase{"MergeKeyWithOverride",
                     "shared: &base\n  model: tiny\n  top-k: 7\n"
                     "llm:\n  <<: *base\n  top-k: 9\n",
                     [](Config& c) {
                       // The anchor sits under "shared", a top-level key that is otherwise skipped
                       // as unknown; its contents still reach llm through the alias.
                       c.llm.model = "tiny";
                       // The explicit 9 replaces the merged 7, just as with an inline mapping.
                       c.llm.top_k = 9;
                     }},
        AcceptedCase{"CoreSchemaNumbers",
                     "llm:\n  max-context: 0x100\n  timeout-secs: 0o17\n  temperature: 1\n"
                     "  top-p: .5\n  repeat-penalty: 1e-1\n"
                     "cache:\n  ttl-minutes: +5\n  similarity-threshold: -.inf\n",
                     [](Config& c) {
                       // Hexadecimal: 0x100 is 1 * 16 * 16 = 256.
                       c.llm.max_context = 256;
                       // Octal takes the 0o prefix: 0o17 is 1 * 8 + 7 = 15.
                       c.llm.timeout_secs = 15;
                       // An integer is accepted where a float is expected; the reverse, 1.5 for an
                       // integer field, is a parse error.
                       c.llm.temperature = 1.0f;
                       c.llm.top_p = 0.5f;
                       // Compared exactly, so the parsed 1e-1 must come out as the same float as
                       // the literal 0.1f.
                       c.llm.repeat_penalty = 0.1f;
                       c.cache.ttl_minutes = 5;
                       // Negative infinity loads here, whereas routing.confidence-threshold is
                       // range-checked and turns .inf away.
                       c.cache.similarity_threshold = -INFINITY;
                     }},
        AcceptedCase{"ScalarsAsText",
                     "llm:\n  model: 7\nlogging:\n  level: 'true'\n  file: app.log\n"
                     "image-pipeline:\n  ignored-directories: [1, x]\n",
                     [](Config& c) {
                       // A bare 7 is a number in YAML, but a text field takes the scalar as text
                       // instead of raising a type error.
                       c.llm.model = "7";
                       c.logging.level = "true";
                       c.logging.file = "app.log";
                       // List items follow the same rule, so the number 1 becomes the string "1".
                       c.image_pipeline.ignored_directories = {"1", "x"};
                     }},
        AcceptedCase{"NullFileIsAbsent", "logging:\n  file: ~\n  include-request-id: FALSE\n",
                     [](Config& c) { c.logging.include_request_id = false; }}),
    [](const testing::TestParamInfo<AcceptedCase>& info) { return info.param.name; });

// States the defaults as literals. The tables compare against Config{}, so on both sides a changed
// default would move together and go unnoticed there; this test is what catches it.
TEST(ConfigDefaults, EmptyMappingKeepsBuiltInLists) {
  auto loaded = Config::from_yaml("{}");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->routing.local_only_intents, (std::vector<std::string>{"SHELL", "META"}));
  EXPECT_EQ(loaded->routing.remote_only_intents, (std::vector<std::string>{"ARCHITECTURE", "EXPLORATION"}));
  EXPECT_EQ(loaded->tool_execution.require_confirmation_for, std::vector<std::string>{"rm"});
  EXPECT_EQ(loaded->llm.max_context, 8192u);
  EXPECT_EQ(loaded->server.upstream_url, "https://api.openai.com/v1");
  EXPECT_EQ(loaded->llm.endpoint, "http://localhost:8081/v1/chat/completions");
}

// One document that must fail. Rows with two mistakes also pin the order of checks:
// BindAndEndpointEmptyReportsBind puts llm first in the text, yet the error must name server.bind,
// so the order follows the validator and not the document.
struct RejectedCase {
  const char* name;
  const char* yaml;
  ConfigError::Kind kind;
  const char* text;  // exact text() when it starts with "=", else a substring of it
};

class ConfigRejectsTest : public testing::TestWithParam<RejectedCase> {};

// Checks the kind before the message, because a value can fail at two different stages and the
// message alone would make a wrong stage harder to spot.
TEST_P(ConfigRejectsTest, FailsWithExpectedError) {
  const auto& c = GetParam();
  auto loaded = Config::from_yaml(c.yaml);
  // On an unexpected success there is no error to print, so the YAML itself is shown. Leaving the
  // test here also keeps the error() calls below from running on a loaded value.
  ASSERT_FALSE(loaded) << "accepted: " << c.yaml;
  EXPECT_EQ(loaded.error().kind(), c.kind) << loaded.error().text();
  // A view gives starts_with and a substr that drops the "=" marker without copying the text.
  std::string_view want = c.text;
  if (want.starts_with('='))
    EXPECT_EQ(loaded.error().text(), want.substr(1));
  else
    EXPECT_NE(loaded.error().text().find(want), std::string::npos) << loaded.error().text();
}

// Validation means the value had the right type but broke a rule; Parse means it could not be read
// as that type, or the YAML itself was bad. For jpeg-quality, 101 fits a u8 and fails validation,
// while 256 does not fit and fails parsing.
constexpr auto kValidation = ConfigError::Kind::Validation;
constexpr auto kParse = ConfigError::Kind::Parse;
// Validation messages spell fields with underscores, while parse messages use the hyphenated YAML
// key. The text also covers the NaN row: NaN compares false with both bounds, so a check written
// only as "below 0 or above 1" would let it through.
constexpr const char* kThresholdText =
    "=Invalid configuration: routing.confidence_threshold must be between 0.0 and 1.0";
constexpr const char* kJpegText = "=Invalid configuration: image_pipeline.jpeg_quality must be between 1 and 100";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ConfigRejectsTest,
    testing::Values(
        RejectedCase{"ThresholdAboveOne", "routing:\n  confidence-threshold: 1.01\n", kValidation, kThresholdText},
        RejectedCase{"ThresholdBelowZero", "routing:\n  confidence-threshold: -0.1\n", kValidation, kThresholdText},
        RejectedCase{"ThresholdNaN", "routing:\n  confidence-threshold: .nan\n", kValidation, kThresholdText},
        RejectedCase{"ThresholdInf", "routing:\n  confidence-threshold: .inf\n", kValidation, kThresholdText},
        RejectedCase{"JpegQualityZero", "image-pipeline:\n  jpeg-quality: 0\n", kValidation, kJpegText},
        RejectedCase{"JpegQualityAboveHundred", "image-pipeline:\n  jpeg-quality: 101\n", kValidation, kJpegText},
        RejectedCase{"MaxBodyZero", "server:\n  max-body-mb: 0\n", kValidation,
                     "=Invalid configuration: server.max_body_mb must be between 1 and 1024"},
        RejectedCase{"MaxResponseZero", "server:\n  max-response-mb: 0\n", kValidation,
                     "=Invalid configuration: server.max_response_mb must be between 1 and 4096"},
        RejectedCase{"MaxResponseAbove4096", "server:\n  max-response-mb: 4097\n", kValidation,
                     "=Invalid configuration: server.max_response_mb must be between 1 and 4096"},
        RejectedCase{"TooManyWorkers", "server:\n  workers: 257\n", kValidation,
                     "=Invalid configuration: server.workers must be at most 256"},
        RejectedCase{"MaxBodyAboveAGibibyte", "server:\n  max-body-mb: 1025\n", kValidation,
                     "=Invalid configuration: server.max_body_mb must be between 1 and 1024"},
        RejectedCase{"MergedValueIsValidatedToo", "image-pipeline:\n  <<: {max-dimension: 0}\n", kValidation,
                     "=Invalid configuration: image_pipeline.max_dimension must be greater than 0"},
        RejectedCase{"MaxDimensionZero", "image-pipeline:\n  max-dimension: 0\n", kValidation,
                     "=Invalid configuration: image_pipeline.max_dimension must be greater than 0"},
        RejectedCase{"BindAndEndpointEmptyReportsBind", "llm:\n  endpoint: \"\"\nserver:\n  bind: \"\"\n", kValidation,
                     "=Invalid configuration: server.bind must not be empty"},
        RejectedCase{"EndpointEmpty", "llm:\n  endpoint: ''\n", kValidation,
                     "=Invalid configuration: llm.endpoint must not be empty"},
        RejectedCase{"UpstreamNotHttp", "server:\n  upstream-url: \"ftp://files.example/v1\"\n", kValidation,
                     "=Invalid configuration: server.upstream_url must be an http or https URL with a host"},
        RejectedCase{"UpstreamWithoutHost", "server:\n  upstream-url: \"https://:8443/v1\"\n", kValidation,
                     "=Invalid configuration: server.upstream_url must be an http or https URL with a host"},
        RejectedCase{"UpstreamBadPort", "server:\n  upstream-url: \"http://host:80x/v1\"\n", kValidation,
                     "=Invalid configuration: server.upstream_url must be an http or https URL with a host"},
        RejectedCase{"EndpointWithoutScheme", "llm:\n  endpoint: \"localhost:8081/v1/chat/completions\"\n", kValidation,
                     "=Invalid configuration: llm.endpoint must be an http or https URL with a host"},
        RejectedCase{"EndpointEmptyBrackets", "llm:\n  endpoint: \"http://[]/v1\"\n", kValidation,
                     "=Invalid configuration: llm.endpoint must be an http or https URL with a host"},
        RejectedCase{"UnknownLogFormat", "logging:\n  format: text\n", kValidation,
                     "=Invalid configuration: logging.format must be \"pretty\" or \"json\""},
        RejectedCase{"JpegQualityOutOfU8", "image-pipeline:\n  jpeg-quality: 256\n", kParse,
                     "=Failed to parse configuration: image-pipeline.jpeg-quality: invalid value: "
                     "integer `256`, expected u8 at line 2 column 17"},
        RejectedCase{"NegativeTopK", "llm:\n  top-k: -1\n", kParse, "invalid value: integer `-1`, expected u32"},
        RejectedCase{"U64Overflow", "llm:\n  max-context: 18446744073709551616\n", kParse, "expected u64"},
        RejectedCase{"StringForInteger", "server:\n  upstream-timeout-secs: \"x\"\n", kParse,
                     "=Failed to parse configuration: server.upstream-timeout-secs: invalid type: "
                     "string \"x\", expected u64 at line 2 column 26"},
        RejectedCase{"QuotedNumberForInteger", "llm:\n  top-k: '40'\n", kParse,
                     "invalid type: string \"40\", expected u32"},
        RejectedCase{"FloatForInteger", "llm:\n  max-context: 1.5\n", kParse,
                     "invalid type: floating point `1.5`, expected u64"},
        RejectedCase{"YesIsNotBoolean", "cache:\n  enabled: yes\n", kParse,
                     "invalid type: string \"yes\", expected a boolean"},
        RejectedCase{"TextForList", "routing:\n  local-only-intents: SHELL\n", kParse,
                     "routing.local-only-intents: invalid type: string \"SHELL\", expected a "
                     "sequence"},
        RejectedCase{"NestedListItem", "routing:\n  remote-only-intents: [A, [B]]\n", kParse,
                     "routing.remote-only-intents[1]: invalid type: sequence, expected a string"},
        RejectedCase{"NullForRequiredText", "server:\n  bind:\n", kParse,
                     "=Failed to parse configuration: server.bind: invalid type: unit value, "
                     "expected a string at line 2 column 3"},
        RejectedCase{"NullSection", "server:\n", kParse, "server: invalid type: unit value"},
        RejectedCase{"SectionNotMapping", "logging: [a]\n", kParse,
                     "logging: invalid type: sequence, expected a mapping"},
        RejectedCase{"TopLevelNotMapping", "just text\n", kParse, "invalid type: string \"just text\""},
        RejectedCase{"DuplicateKey", "server:\n  bind: a\n  bind: b\n", kParse,
                     "=Failed to parse configuration: duplicate field `bind` at line 3 column 3"},
        RejectedCase{"DuplicateSection", "llm: {}\nllm: {}\n", kParse, "duplicate field `llm`"},
        RejectedCase{"SecondDocument", "server: {}\n---\nllm: {}\n", kParse, "more than one document"},
        RejectedCase{"SyntaxError", "server: [1, 2\n", kParse, "at line"},
        RejectedCase{"UndefinedAlias", "llm:\n  model: *nowhere\n", kParse, "Failed to parse configuration: "},
        RejectedCase{"BadMergeValue", "llm:\n  <<: 5\n", kParse, "merge"}),
    [](const testing::TestParamInfo<RejectedCase>& info) { return info.param.name; });

// Errors must come back only through the result: nothing may be printed to the process's stderr
// while a document is being read.
TEST(ConfigParse, ReaderDiagnosticsDoNotReachStderr) {
  testing::internal::CaptureStderr();
  // Combines a duplicate key with a list that is never closed, so there is more than one thing a
  // reader could complain about.
  auto loaded = Config::from_yaml("server:\n  bind: a\n  bind: b\nllm: [1,\n");
  // Ends the capture and restores stderr, so it runs before the expectations.
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(loaded);
  EXPECT_EQ(err, "");
}

// Covers diagnostic(), the debug-like form, beside text(): it names the variant and quotes the
// payload, without the "Invalid configuration: " prefix that text() adds.
TEST(ConfigErrorForms, DiagnosticForms) {
  auto invalid = Config::from_yaml("server:\n  bind: ''\n");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().diagnostic(), "Validation(\"server.bind must not be empty\")");
  // A validation error is its own root, so it lists no cause.
  EXPECT_TRUE(invalid.error().causes().empty());

  auto unparsable = Config::from_yaml("llm:\n  top-k: x\n");
  ASSERT_FALSE(unparsable);
  // The parse message sits in an inner Error(...) and its quotes are escaped once by diagnostic();
  // the remaining backslashes belong to the C++ literal.
  EXPECT_EQ(unparsable.error().diagnostic(),
            "Parse(Error(\"llm.top-k: invalid type: string \\\"x\\\", expected u32 at line 2 "
            "column 10\"))");
  // Unlike a validation error, a parse error exposes one underlying cause.
  ASSERT_EQ(unparsable.error().causes().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Files and the search

// Runs each test in a fresh temporary directory with HOME and XDG_CONFIG_HOME pointing into
// it, and puts the working directory and the environment back afterwards.
class ConfigFilesTest : public testing::Test {
 protected:
  // The old directory and variables are saved before anything is changed, since TearDown can only
  // put back what was recorded here.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/qv-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    old_cwd_ = std::filesystem::current_path();
    save_env("HOME", old_home_);
    save_env("XDG_CONFIG_HOME", old_xdg_);
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "xdg");
    // The final 1 asks setenv to overwrite an existing value; with 0 the developer's real home
    // would stay in effect and its config file could be picked up.
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
    // Makes relative names such as "mine.yaml" and "config/default.yaml" resolve inside the
    // temporary directory, so files of the source tree cannot satisfy the search.
    std::filesystem::current_path(dir_);
  }

  // Moves out of the temporary directory before deleting it, so the process is not left in a
  // directory that no longer exists.
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    restore_env("HOME", old_home_);
    restore_env("XDG_CONFIG_HOME", old_xdg_);
    // With an error_code, remove_all reports failure instead of throwing, so leftovers do not fail
    // a test that has passed.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Creates missing parent directories, so tests can name nested paths directly. The stream is a
  // temporary that is closed at the end of its statement, so the text is on disk before a loader
  // opens the file. Binary mode keeps the bytes as given, which the UTF-8 tests depend on.
  void write(const std::filesystem::path& rel, std::string_view text) {
    auto path = dir_ / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Leaves the slot empty when the variable is unset, which keeps "unset" apart from "set to an
  // empty string". The value is copied because the pointer from getenv may stop being valid after
  // a later setenv.
  static void save_env(const char* name, std::optional<std::string>& slot) {
    if (const char* v = getenv(name)) slot = v;
  }
  // An empty slot means the variable did not exist before, so it is removed and not set to "".
  static void restore_env(const char* name, const std::optional<std::string>& slot) {
    if (slot)
      setenv(name, slot->c_str(), 1);
    else
      unsetenv(name);
  }

  // An absolute path under /tmp, so paths built from it do not depend on the working directory.
  std::filesystem::path dir_;
  std::filesystem::path old_cwd_;
  std::optional<std::string> old_home_, old_xdg_;
};

// Both files exist, so only the order of the search decides.
TEST_F(ConfigFilesTest, GivenPathWinsOverFallbacks) {
  write("mine.yaml", "llm:\n  model: given\n");
  write("config/default.yaml", "llm:\n  model: fallback\n");
  ConfigSource source;
  auto loaded = Config::load("mine.yaml", &source);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->llm.model, "given");
  EXPECT_EQ(source.origin, ConfigSource::Origin::Given);
  // The path is reported as the caller wrote it, not made absolute.
  EXPECT_EQ(source.path, "mine.yaml");
}

// quorvane.yaml does not exist in the fresh directory, so the search moves on. With both fallbacks
// present, config/default.yaml must be taken before the user's file.
TEST_F(ConfigFilesTest, MissingPathFallsBackToDefaultFile) {
  write("config/default.yaml", "llm:\n  model: fallback\n");
  write("xdg/quorvane/config.yaml", "llm:\n  model: user\n");
  ConfigSource source;
  auto loaded = Config::load("quorvane.yaml", &source);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->llm.model, "fallback");
  EXPECT_EQ(source.origin, ConfigSource::Origin::Default);
  EXPECT_EQ(source.path, "config/default.yaml");
}

// Without config/default.yaml the user's file is the next candidate.
TEST_F(ConfigFilesTest, ThenUserFileUnderXdgConfigHome) {
  write("xdg/quorvane/config.yaml", "llm:\n  model: user\n");
  ConfigSource source;
  auto loaded = Config::load("quorvane.yaml", &source);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->llm.model, "user");
  EXPECT_EQ(source.origin, ConfigSource::Origin::User);
  // Absolute, unlike the default file's path, because it is built from XDG_CONFIG_HOME.
  EXPECT_EQ(source.path, dir_ / "xdg/quorvane/config.yaml");
}

// A relative XDG_CONFIG_HOME is ignored in favour of $HOME/.config. The decoy makes this visible:
// "xdg" resolved against the working directory would find a real file, and the model would then be
// "xdg".
TEST_F(ConfigFilesTest, RelativeXdgConfigHomeFallsBackToHomeDotConfig) {
  write("xdg/quorvane/config.yaml", "llm:\n  model: xdg\n");
  write("home/.config/quorvane/config.yaml", "llm:\n  model: home\n");
  // Replaces the value from SetUp; TearDown still restores the original, which was saved earlier.
  setenv("XDG_CONFIG_HOME", "xdg", 1);
  EXPECT_EQ(user_config_file(), dir_ / "home/.config/quorvane/config.yaml");
  auto loaded = Config::load("quorvane.yaml");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->llm.model, "home");
}

// The message names the requested file, not the fallbacks that were tried. In the diagnostic the
// NotFound payload is the whole sentence, so the path's quotes appear escaped.
TEST_F(ConfigFilesTest, NothingFoundIsNotFound) {
  auto loaded = Config::load("quorvane.yaml");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ConfigError::Kind::NotFound);
  EXPECT_EQ(loaded.error().text(),
            "Configuration file not found: \"quorvane.yaml\". Create one from config/default.yaml");
  EXPECT_EQ(loaded.error().diagnostic(),
            "NotFound(\"Configuration file not found: \\\"quorvane.yaml\\\". Create one from "
            "config/default.yaml\")");
}

// Only a missing file moves the search on. Here a valid default exists, yet the error in the named
// file must surface, or a user's mistake would be hidden behind silent defaults.
TEST_F(ConfigFilesTest, BrokenFirstCandidateDoesNotFallThrough) {
  write("quorvane.yaml", "image-pipeline:\n  jpeg-quality: 0\n");
  write("config/default.yaml", "{}\n");
  auto loaded = Config::load("quorvane.yaml");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ConfigError::Kind::Validation);
}

TEST_F(ConfigFilesTest, UnreadableFilesAreFileRead) {
  // A directory exists under the requested name, so load does not count it as missing; reading it
  // fails with EISDIR, number 21.
  std::filesystem::create_directories(dir_ / "adir");
  auto dir_result = Config::load("adir");
  ASSERT_FALSE(dir_result);
  EXPECT_EQ(dir_result.error().kind(), ConfigError::Kind::FileRead);
  EXPECT_EQ(dir_result.error().text(), "Failed to read configuration file: Is a directory (os error 21)");
  EXPECT_EQ(dir_result.error().diagnostic(), "FileRead(Os { code: 21, message: \"Is a directory\" })");

  // 0xE9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, and the newline after it is
  // no continuation byte. In a file this counts as a read failure, whereas from_yaml reports bad
  // UTF-8 as a parse error.
  write("latin1.yaml", "llm:\n  model: caf\xE9\n");
  auto bytes_result = Config::load_from_file("latin1.yaml");
  ASSERT_FALSE(bytes_result);
  EXPECT_EQ(bytes_result.error().kind(), ConfigError::Kind::FileRead);
  EXPECT_EQ(bytes_result.error().text(), "Failed to read configuration file: stream did not contain valid UTF-8");

  // load_from_file does not search, so an absent file is a FileRead message with error 2 and not
  // the NotFound text that load gives.
  auto missing = Config::load_from_file("absent.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Failed to read configuration file: No such file or directory (os error 2)");
}

TEST_F(ConfigFilesTest, Utf8TextSurvives) {
  // Starts with the three-byte UTF-8 byte order mark, which must not become part of the first key,
  // or llm would be skipped as unknown. The model holds a two-byte and a four-byte character.
  write("u.yaml", "\xEF\xBB\xBFllm:\n  model: \"caf\xC3\xA9 \xF0\x9F\x98\x80\"\n");
  auto loaded = Config::load_from_file("u.yaml");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->llm.model, "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

// Ties the shipped file to the code: changing a default in one place means changing it in the
// other. Since a present routing or tool-execution section empties lists it omits, such a section
// in the file has to write its default lists out.
TEST(ConfigShippedFile, DefaultYamlEqualsBuiltInDefaults) {
  auto loaded = Config::load_from_file(std::filesystem::path(QUORVANE_SOURCE_DIR) / "config/default.yaml");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, Config{});
}

}  // namespace
}  // namespace quorvane

// The YAML reader once looped forever on a directive cut off inside a UTF-8 sequence.
TEST(ConfigFromYamlTest, MalformedUtf8IsAParseErrorNotAHang) {
  // 0xE7 announces a three-byte sequence, but the text ends right there. The explicit length 2
  // marks that end.
  auto result = quorvane::Config::from_yaml(std::string_view("%\xe7", 2));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), quorvane::ConfigError::Kind::Parse);
  EXPECT_EQ(result.error().text(), "Failed to parse configuration: invalid UTF-8 in the document");
}

// The YAML reader's state is left broken by this error; releasing it crashed the process.
TEST(ConfigFromYamlTest, TabIndentedBlockEntryIsAParseErrorNotACrash) {
  // The first text is a minimal trigger at top level, the second has the same tab after a key
  // inside a section.
  for (std::string_view text : {"? r:\t?", "server:\n  ? \"bind\":\t? x\n"}) {
    SCOPED_TRACE(text);
    auto result = quorvane::Config::from_yaml(text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), quorvane::ConfigError::Kind::Parse);
    // Matched as a substring, so any position given around the phrase is left open.
    EXPECT_NE(result.error().text().find("cannot use tab for indentation of block entry"), std::string::npos)
        << result.error().text();
  }
}
