#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstdint>

#include "toolkit/cold_call.h"

namespace qz7 {

// The calling thread's thread block (its self pointer at gs:0x30, as NtCurrentTeb reads
// it, without that function's false array-bounds warning).
inline TEB* ThreadBlock() {
  TEB* block;
  __asm__("movq %%gs:0x30, %0" : "=r"(block));
  return block;
}

// Where the calling thread keeps TLS slot `index` (64 to 1087) in its thread block's
// expansion array, which TlsSetValue makes on the thread's first store there; 0 when the
// array cannot be made.
uint64_t PlaceBeyondTheBlock(uint64_t index, uint64_t) noexcept;

// A Win32 TLS slot: one pointer per thread, null until the thread sets it. Read and
// written in the thread block: the first 64 slots there, later ones in the block's
// expansion array, as TlsGetValue and TlsSetValue find them (about 1 ns, where a
// thread_local of this compiler, emulated TLS, costs about 20 ns under Wine and
// TlsGetValue clears the thread's last error). No access makes a call the compiler sees,
// so a hook that reads or sets its word needs no frame for it. Without a free slot it
// holds nothing; so does a word whose constructor has not run yet (a namespace-scope word
// read during another file's static initialisation): it keeps the index plus one, 0 for
// none.
class ThreadWord {
 public:
  ThreadWord() : index_plus_one_(TlsAlloc() + 1) {}
  ThreadWord(const ThreadWord&) = delete;
  ThreadWord& operator=(const ThreadWord&) = delete;

  bool Usable() const { return index_plus_one_ != 0; }
  void* Get() const {
    const DWORD index = index_plus_one_ - 1;
    TEB* block = ThreadBlock();
    if (index < kTebSlots) [[likely]] return block->TlsSlots[index];
    auto* expansion = static_cast<void**>(block->TlsExpansionSlots);
    return index - kTebSlots < kExpansionSlots && expansion != nullptr ? expansion[index - kTebSlots] : nullptr;
  }
  void Set(void* value) const {
    if (void** place = Place()) *place = value;
  }
  // The calling thread's storage of the word (made for a later slot if need be); null
  // without a slot. It stays where it is for the thread's life.
  void** Place() const {
    const DWORD index = index_plus_one_ - 1;
    if (index < kTebSlots) [[likely]] return &ThreadBlock()->TlsSlots[index];
    if (index - kTebSlots >= kExpansionSlots) return nullptr;
    return reinterpret_cast<void**>(ColdCall(&PlaceBeyondTheBlock, index));
  }

 private:
  static constexpr DWORD kTebSlots = sizeof(TEB::TlsSlots) / sizeof(PVOID);
  static constexpr DWORD kExpansionSlots = 1024;  // 1088 slots in all

  DWORD index_plus_one_;  // 0: no slot (TLS_OUT_OF_INDEXES + 1), or not constructed yet
};

// One object of type T per thread behind a ThreadWord, made on the thread's first Get and
// deleted when the thread ends by the callback of a fiber-local slot that holds it too.
// Not by a thread_local: this compiler's emulated thread-locals run a destructor after
// freeing its storage. Without a fiber-local slot the object is kept for the thread's life.
template <typename T>
class ThreadSlot {
 public:
  ThreadSlot() : owner_(FlsAlloc(&Release)) {}
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  T& Get() {
    if (void* object = word_.Get()) return *static_cast<T*>(object);
    return Make();
  }
  // The thread's object, or null before its first Get (a test of a fast path that makes
  // no call).
  T* Find() const { return static_cast<T*>(word_.Get()); }

 private:
  // The fiber-local slot holds the object with its word, which the thread-end callback
  // clears before deleting it, so nothing on the ending thread reaches the freed object.
  struct Held {
    T object;
    const ThreadWord* word;
  };

  static void WINAPI Release(void* value) {
    auto* held = static_cast<Held*>(value);
    held->word->Set(nullptr);
    delete held;
  }

  [[gnu::noinline]] T& Make() {
    if (owner_ == FLS_OUT_OF_INDEXES) return Kept();
    if (void* value = FlsGetValue(owner_)) return static_cast<Held*>(value)->object;
    auto* held = new Held{T(), &word_};
    FlsSetValue(owner_, held);
    word_.Set(&held->object);
    return held->object;
  }

  static T& Kept() {
    thread_local T* kept = nullptr;
    if (kept == nullptr) kept = new T();
    return *kept;
  }

  ThreadWord word_;
  DWORD owner_;
};

}  // namespace qz7
