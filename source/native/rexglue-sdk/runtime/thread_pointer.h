#pragma once

#include <windows.h>

namespace rex::util {

// One pointer per thread in a Win32 TLS slot, null until the thread sets it. This
// compiler's thread_local is emulated and costs about 20 ns a read under Wine, far more
// than the native thread-locals the runtime is otherwise built with.
template <typename T>
class ThreadPointer {
 public:
  ThreadPointer() : slot_(TlsAlloc()) {}
  ThreadPointer(const ThreadPointer&) = delete;
  ThreadPointer& operator=(const ThreadPointer&) = delete;

  T* Get() const { return slot_ == TLS_OUT_OF_INDEXES ? nullptr : static_cast<T*>(TlsGetValue(slot_)); }
  void Set(T* value) const {
    if (slot_ != TLS_OUT_OF_INDEXES) TlsSetValue(slot_, value);
  }

 private:
  DWORD slot_;
};

}  // namespace rex::util
