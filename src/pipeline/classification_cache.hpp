#pragma once
// Classifications remembered by the text they were made from. A coding agent sends its task's
// latest user message again with every tool turn; classifying it once keeps the whole task on one
// route and saves a local-model call per turn.
//
// Bounded in entries (the least recently used goes first) and in age (an entry older than the
// lifetime is not used). Keyed by a 64-bit hash of the text, so the texts themselves are not
// kept. Safe to use from any thread; its lock is held for a lookup or an insertion only.

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "types/intent.hpp"

namespace quorvane {

class ClassificationCache {
 public:
  using Clock = std::chrono::steady_clock;

  ClassificationCache(std::size_t capacity, std::chrono::seconds lifetime);

  // The classification made from `text` no longer than the lifetime ago; refreshes its use.
  std::optional<IntentClassification> find(std::string_view text, Clock::time_point now = Clock::now());
  // Remembers `classification` for `text`, replacing what was there.
  void insert(std::string_view text, IntentClassification classification, Clock::time_point now = Clock::now());

  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t key;
    IntentClassification classification;
    Clock::time_point made;
  };

  const std::size_t capacity_;
  const std::chrono::seconds lifetime_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index_;
};

}  // namespace quorvane
