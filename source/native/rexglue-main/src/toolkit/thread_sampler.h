#pragma once

// Sampling of the module's own process: another thread is suspended, its registers are
// read and its native stack is walked with the x64 unwind information. While the thread
// is suspended nothing but the context read, the unwinder and reads of its own stack run,
// into fixed storage: it may hold the heap, the loader or any lock.

#include <windows.h>

#include <cstdint>
#include <string>

// A module's image [base, base + size of image); empty when it is not loaded.
struct ModuleRange {
  uint64_t base = 0;
  uint64_t size = 0;
  bool Contains(uint64_t address) const { return address - base < size; }
};

ModuleRange ModuleRangeOf(HMODULE module);
// The loaded module of that file name, or the empty range.
ModuleRange NamedModuleRange(const wchar_t* name);
// The module holding this code.
HMODULE OwnModule();

inline constexpr uint32_t kMaxSampledFrames = 24;

// The interrupted instruction first, then the return address of each caller.
struct SampledStack {
  uint64_t frames[kMaxSampledFrames] = {};
  uint32_t depth = 0;
};

enum class SampleResult { kNotSuspended, kNoContext, kSampled };

// The access a sampled thread is opened with: suspend and resume, context, query.
inline constexpr DWORD kSampledThreadAccess = THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION;

class ThreadSampler {
 public:
  // Suspends the thread (never the calling one), reads its context and walks at most
  // `max_frames` frames, then resumes it. The thread's committed stack range is found
  // before the suspend; a frame is unwound only when its stack pointer is 8-aligned and
  // above the previous one and every byte the unwinder reads for it (from the stack
  // pointer, or from the frame register's frame) lies in that range; a frame outside it
  // ends the walk.
  SampleResult Sample(HANDLE thread, uint32_t max_frames, SampledStack& stack);

 private:
  struct StackBounds {
    uint64_t low = 0;
    uint64_t high = 0;
    // [address, address + bytes) lies in the bounds.
    bool Holds(uint64_t address, uint64_t bytes) const;
  };

  static StackBounds BoundsOf(HANDLE thread);
  void Walk(const StackBounds& bounds, uint32_t max_frames, SampledStack& stack);
  // The stack bytes that unwinding the context's frame reads lie in the bounds.
  bool FrameInStack(const StackBounds& bounds, DWORD64 image_base, const RUNTIME_FUNCTION* entry,
                    DWORD64 pc) const;

  CONTEXT context_{};
};

// "<module file name>+<offset> " of an address in a loaded module, else "<address> ",
// both in lower-case hexadecimal. Never while a sampled thread is suspended.
std::string DescribeAddress(uint64_t address);
