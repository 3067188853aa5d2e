#pragma once
// Guesses, for a request to be answered locally, which workspace commands it asks for, from a few
// keywords in the last user message. It only proposes: nothing is run or checked against the
// configured command lists. Three fixed proposals exist, at most two are returned, always a
// listing ("ls -la src" or "ls -la tests") before "find . -type f".
//
// Keywords are plain substrings of the lower-cased text, not words: "playlist" holds "list",
// "latest" holds "test". Of the section only "enabled" is read.
//
// Immutable after construction; any number of threads may call it at once.

#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace quorvane {

class ToolPreSelector {
 public:
  explicit ToolPreSelector(ToolExecutionConfig config) : config_(std::move(config)) {}

  // Nothing when disabled. Otherwise extract_commands(messages) for SHELL at any confidence and
  // for SIMPLE_CODE above 0.8 (strictly); nothing for any other intent.
  std::vector<LocalCommand> select(const IntentClassification& classification,
                                   const std::vector<ChatMessage>& messages) const;

  // The proposals for the last user message (nothing when there is none), whatever the intent.
  // "enabled" is not consulted here: select() is the gate.
  std::vector<LocalCommand> extract_commands(const std::vector<ChatMessage>& messages) const;

 private:
  ToolExecutionConfig config_;
};

}  // namespace quorvane
