#pragma once

#include <cstddef>
#include <map>
#include <mutex>

namespace qz7 {

// A trace table of at most `capacity` keys that tells its caller when it filled: the
// first key refused for want of room makes Find answer `filled` once, and from then on
// the table answers nothing (its trace has stopped). Used under mutex().
template <typename Key, typename Value>
class BoundedTable {
 public:
  struct Slot {
    Value* value = nullptr;  // null once the trace has stopped
    bool inserted = false;
    bool filled = false;  // this call found the table full: log it once
  };

  explicit BoundedTable(size_t capacity) : capacity_(capacity) {}

  std::mutex& mutex() { return mutex_; }
  size_t size() const { return entries_.size(); }
  size_t capacity() const { return capacity_; }

  Slot FindOrInsert(const Key& key) {
    if (stopped_) return {};
    const auto found = entries_.find(key);
    if (found != entries_.end()) return {&found->second, false, false};
    if (entries_.size() >= capacity_) {
      stopped_ = true;
      return {nullptr, false, true};
    }
    return {&entries_.emplace(key, Value{}).first->second, true, false};
  }

 private:
  std::mutex mutex_;
  std::map<Key, Value> entries_;
  size_t capacity_;
  bool stopped_ = false;
};

}  // namespace qz7
