/*
 * Turns a classified request into proposed commands by keyword search. select checks the setting,
 * the intent and, for simple code, the confidence; only then does it let extract_commands search
 * the latest user message. The listing test and the file-count test are independent, so one
 * message can yield neither, one or both.
 */
#include "pipeline/tool_preselector.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "types/text_case.hpp"

namespace quorvane {

namespace {

constexpr float kSimpleCodeMinConfidence = 0.8f;

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [text](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

LocalCommand make_command(std::string command, std::vector<std::string> args) {
  return LocalCommand{std::move(command), std::move(args), std::nullopt, false};
}

}  // namespace

std::vector<LocalCommand> ToolPreSelector::select(const IntentClassification& classification,
                                                  const std::vector<ChatMessage>& messages) const {
  if (!config_.enabled) return {};
  if (classification.intent == Intent::Shell) return extract_commands(messages);
  if (classification.intent == Intent::SimpleCode && classification.confidence > kSimpleCodeMinConfidence) {
    return extract_commands(messages);
  }
  return {};
}

std::vector<LocalCommand> ToolPreSelector::extract_commands(const std::vector<ChatMessage>& messages) const {
  // Searching from the back finds the latest user message even when messages of other roles follow
  // it.
  auto last_user = std::find_if(messages.rbegin(), messages.rend(),
                                [](const ChatMessage& m) { return m.role == MessageRole::User; });
  if (last_user == messages.rend()) return {};

  // Lower-cased once; every keyword test below is a search in this one buffer.
  const std::string lowered = lower_text_content(last_user->content);
  // A view into lowered, which must stay alive and unchanged while the tests run. Keywords must be
  // written in lower case to match.
  const std::string_view text = lowered;

  std::vector<LocalCommand> commands;
  // For example, "Show src and count the files" gives "ls -la src" here, then "find . -type f"
  // from the test below. A listing word with neither directory word adds nothing.
  if (contains_any(text, {"list", "show", "what's in"})) {
    // "test" is looked at only when "src" is absent: "list src and tests" lists src alone.
    if (contains(text, "src")) {
      commands.push_back(make_command("ls", {"-la", "src"}));
    } else if (contains(text, "test")) {
      commands.push_back(make_command("ls", {"-la", "tests"}));
    }
  }
  if (contains_any(text, {"count", "how many"}) && contains(text, "file")) {
    commands.push_back(make_command("find", {".", "-type", "f"}));
  }
  return commands;
}

}  // namespace quorvane
