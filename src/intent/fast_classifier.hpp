#pragma once
// The keyword classifier: the fallback when the LLM classification fails. It looks only at the
// latest user message, lower-cases it once, and tests fixed keyword groups in a fixed order as
// plain substrings; the first group with a matching keyword decides. Deterministic, stateless,
// never fails, logs nothing. Keywords match inside longer words ("test" in "latest") by design.

#include <vector>

#include "types/chat.hpp"
#include "types/intent.hpp"

namespace quorvane {

// The last message whose role is user, or null when there is none.
const ChatMessage* latest_user_message(const std::vector<ChatMessage>& messages);

class FastClassifier {
 public:
  // The intent, confidence and reasoning of the first matching keyword group; UNKNOWN at 0.3 when
  // nothing matches, or with "No user message found" when the latest user message is missing or
  // its content is empty ("" or a list of no parts). Never sets sub_intent.
  static IntentClassification classify_fast(const std::vector<ChatMessage>& messages);
};

}  // namespace quorvane
