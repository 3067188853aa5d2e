// The keyword classifier and the routing decision on a single user message, the work of the
// classification fallback on every request whose LLM classification fails. The filler matches no
// keyword, the worst case: every keyword is searched over the whole text before the default wins.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "intent/fast_classifier.hpp"
#include "intent/intent_classifier.hpp"

namespace quorvane {
namespace {

// Mixed-case prose and code that contains none of the keywords.
std::string filler(std::size_t bytes, bool non_ascii) {
  const std::string line =
      non_ascii ? "Ce Paragraphe Décrit Où Vont Les Données: Über Dem Strom, ΟΔΟΣ, Quelques Mots Écrits.\n"
                : "The Quick Brown Fox Jumps Over Lazy Dogs; return value + 1 == Other.Value * 2 % Max.\n";
  std::string out;
  while (out.size() < bytes) out += line;
  out.resize(bytes);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  return out;
}

void classify_and_route(benchmark::State& state, bool non_ascii) {
  const std::vector<ChatMessage> messages = {
      {MessageRole::System, MessageContent::text("You are a coding assistant."), {}, {}, {}},
      {MessageRole::User,
       MessageContent::text(filler(static_cast<std::size_t>(state.range(0)), non_ascii)),
       {},
       {},
       {}},
  };
  const IntentClassifier classifier{RoutingConfig{}};
  if (FastClassifier::classify_fast(messages).reasoning != "No patterns matched, using default") {
    state.SkipWithError("the filler matches a keyword");
    return;
  }
  for (auto _ : state) {
    IntentClassification c = FastClassifier::classify_fast(messages);
    benchmark::DoNotOptimize(classifier.make_routing_decision(c));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ClassifyFastAndRoute(benchmark::State& state) { classify_and_route(state, false); }
void BM_ClassifyFastAndRouteNonAscii(benchmark::State& state) { classify_and_route(state, true); }

BENCHMARK(BM_ClassifyFastAndRoute)->Arg(2 << 10)->Arg(200 << 10);
BENCHMARK(BM_ClassifyFastAndRouteNonAscii)->Arg(2 << 10)->Arg(200 << 10);

}  // namespace
}  // namespace quorvane
