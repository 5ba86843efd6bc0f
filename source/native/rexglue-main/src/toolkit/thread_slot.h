#pragma once

#include <windows.h>
#include <winternl.h>

namespace qz7 {

// The calling thread's thread block (its self pointer at gs:0x30, as NtCurrentTeb reads
// it, without that function's false array-bounds warning).
inline TEB* ThreadBlock() {
  TEB* block;
  __asm__("movq %%gs:0x30, %0" : "=r"(block));
  return block;
}

// A Win32 TLS slot: one pointer per thread, null until the thread sets it. The first 64
// slots sit in the thread block and are read and written there (about 1 ns, where a
// thread_local of this compiler, emulated TLS, costs about 20 ns under Wine and
// TlsGetValue clears the thread's last error); later ones go through TlsGetValue and
// TlsSetValue. Without a free slot it holds nothing.
class ThreadWord {
 public:
  ThreadWord() : index_(TlsAlloc()) {}
  ThreadWord(const ThreadWord&) = delete;
  ThreadWord& operator=(const ThreadWord&) = delete;

  bool Usable() const { return index_ != TLS_OUT_OF_INDEXES; }
  void* Get() const {
    if (index_ < kTebSlots) return ThreadBlock()->TlsSlots[index_];
    return Usable() ? TlsGetValue(index_) : nullptr;
  }
  void Set(void* value) const {
    if (index_ < kTebSlots) {
      ThreadBlock()->TlsSlots[index_] = value;
    } else if (Usable()) {
      TlsSetValue(index_, value);
    }
  }

 private:
  static constexpr DWORD kTebSlots = sizeof(TEB::TlsSlots) / sizeof(PVOID);
  DWORD index_;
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
