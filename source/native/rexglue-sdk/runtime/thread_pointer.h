#pragma once

#include <windows.h>
#include <winternl.h>

namespace rex::util {

// One pointer per thread in a Win32 TLS slot, null until the thread sets it. A slot among
// the thread block's first 64 is read there (about 1 ns, as the native thread-local the
// runtime otherwise keeps its current thread in), later ones through TlsGetValue. This
// compiler's thread_local is emulated and costs about 20 ns a read under Wine.
template <typename T>
class ThreadPointer {
 public:
  ThreadPointer() : slot_(TlsAlloc()) {}
  ThreadPointer(const ThreadPointer&) = delete;
  ThreadPointer& operator=(const ThreadPointer&) = delete;

  T* Get() const {
    if (slot_ < kBlockSlots) return static_cast<T*>(ThreadBlock()->TlsSlots[slot_]);
    return slot_ == TLS_OUT_OF_INDEXES ? nullptr : static_cast<T*>(TlsGetValue(slot_));
  }
  void Set(T* value) const {
    if (slot_ != TLS_OUT_OF_INDEXES) TlsSetValue(slot_, value);
  }

 private:
  static constexpr DWORD kBlockSlots = sizeof(TEB::TlsSlots) / sizeof(PVOID);

  // The calling thread's block (its self pointer at gs:0x30, as NtCurrentTeb reads it).
  static TEB* ThreadBlock() {
    TEB* block;
    __asm__("movq %%gs:0x30, %0" : "=r"(block));
    return block;
  }

  DWORD slot_;
};

}  // namespace rex::util
