#pragma once

#include <cstdint>

// Per-thread state with a destructor. A thread_local with a destructor is unsafe with this
// toolchain's emulated thread-locals: its destructor runs after its storage was freed.

namespace qz7 {

// A slot per thread whose value `release` gets when the thread ends (a fiber-local slot);
// kNoThreadSlot when none is left.
inline constexpr uint32_t kNoThreadSlot = 0xFFFFFFFFu;
uint32_t AllocateThreadSlot(void (*release)(void* value));
void* ThreadSlotValue(uint32_t slot);
void SetThreadSlotValue(uint32_t slot, void* value);

// Each thread's own T, made on its first use and deleted when the thread ends.
template <typename T>
class PerThread {
 public:
  PerThread() : slot_(AllocateThreadSlot([](void* value) { delete static_cast<T*>(value); })) {}
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  T& Get() {
    if (slot_ == kNoThreadSlot) return Unreleased();
    if (void* value = ThreadSlotValue(slot_)) return *static_cast<T*>(value);
    T* made = new T();
    SetThreadSlotValue(slot_, made);
    return *made;
  }

 private:
  // Without a slot: kept for the thread's life and not deleted at its end.
  static T& Unreleased() {
    thread_local T* kept = nullptr;
    if (kept == nullptr) kept = new T();
    return *kept;
  }

  uint32_t slot_;
};

}  // namespace qz7
