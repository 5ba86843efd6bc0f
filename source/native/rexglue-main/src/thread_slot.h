#pragma once

#include <windows.h>
#include <winternl.h>

#include <memory>

namespace qz7 {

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
    if (index_ < kTebSlots) return NtCurrentTeb()->TlsSlots[index_];
    return Usable() ? TlsGetValue(index_) : nullptr;
  }
  void Set(void* value) const {
    if (index_ < kTebSlots) {
      NtCurrentTeb()->TlsSlots[index_] = value;
    } else if (Usable()) {
      TlsSetValue(index_, value);
    }
  }

 private:
  static constexpr DWORD kTebSlots = sizeof(TEB::TlsSlots) / sizeof(PVOID);
  DWORD index_;
};

// One object of type T per thread behind a ThreadWord, made on the thread's first Get
// and freed when the thread ends; without a slot every Get goes the thread_local way.
// One ThreadSlot per type.
template <typename T>
class ThreadSlot {
 public:
  T& Get() {
    if (void* object = word_.Get()) return *static_cast<T*>(object);
    return Make();
  }

 private:
  // The thread's object lives in a thread_local, which frees it when the thread ends.
  struct Owner {
    const ThreadWord* word = nullptr;
    std::unique_ptr<T> object;
    ~Owner() {
      if (word != nullptr) word->Set(nullptr);
    }
  };

  [[gnu::noinline]] T& Make() {
    thread_local Owner owner;
    if (owner.object == nullptr) {
      owner.object = std::make_unique<T>();
      if (word_.Usable()) {
        word_.Set(owner.object.get());
        owner.word = &word_;
      }
    }
    return *owner.object;
  }

  ThreadWord word_;
};

}  // namespace qz7
