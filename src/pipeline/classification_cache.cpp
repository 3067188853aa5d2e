/*
 * Keeps a list of entries in order of use and an index from text hash to list node. A hit or a
 * repeated insertion moves the node to the front, so a full cache drops the one at the back. Both
 * containers change together under one mutex, so no index iterator outlives its node.
 */
#include "pipeline/classification_cache.hpp"

#include <functional>

namespace quorvane {

namespace {
std::uint64_t key_of(std::string_view text) { return std::hash<std::string_view>{}(text); }
}  // namespace

ClassificationCache::ClassificationCache(std::size_t capacity, std::chrono::seconds lifetime)
    : capacity_(capacity), lifetime_(lifetime) {}

std::optional<IntentClassification> ClassificationCache::find(std::string_view text, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key_of(text));
  if (it == index_.end()) return std::nullopt;
  // Age runs from the last insertion; a hit does not extend it.
  if (now - it->second->made > lifetime_) {
    entries_.erase(it->second);
    index_.erase(it);
    return std::nullopt;
  }
  // Splicing relinks the node without moving it, so the iterator held by the index stays valid.
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->classification;
}

void ClassificationCache::insert(std::string_view text, IntentClassification classification, Clock::time_point now) {
  if (capacity_ == 0) return;
  const std::uint64_t key = key_of(text);
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->classification = std::move(classification);
    it->second->made = now;
    entries_.splice(entries_.begin(), entries_, it->second);
    return;
  }
  if (entries_.size() >= capacity_) {
    index_.erase(entries_.back().key);
    entries_.pop_back();
  }
  entries_.push_front(Entry{key, std::move(classification), now});
  index_.emplace(key, entries_.begin());
}

std::size_t ClassificationCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace quorvane
