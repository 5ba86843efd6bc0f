#include "toolkit/thread_sampler.h"

#include <cstdio>
#include <cstring>

#include "toolkit/guest_regions.h"

namespace {

constexpr ULONG kThreadBasicInformation = 0;

struct ThreadBasicInformation {
  LONG exit_status;
  void* teb;
  void* client_id[2];
  ULONG_PTR affinity_mask;
  LONG priority;
  LONG base_priority;
};

using QueryThread = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);

QueryThread ThreadQuery() {
  static const auto query = reinterpret_cast<QueryThread>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  return query;
}

}  // namespace

ModuleRange ModuleRangeOf(HMODULE module) {
  if (module == nullptr) return {};
  const auto* image = reinterpret_cast<const uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
  return {reinterpret_cast<uint64_t>(module), nt->OptionalHeader.SizeOfImage};
}

ModuleRange NamedModuleRange(const wchar_t* name) { return ModuleRangeOf(GetModuleHandleW(name)); }

HMODULE OwnModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&OwnModule), &module);
  return module;
}

// The thread's stack from its environment block, read (and copied without faulting)
// before the thread is suspended; empty when it cannot be read.
ThreadSampler::StackBounds ThreadSampler::BoundsOf(HANDLE thread) {
  ThreadBasicInformation basic{};
  const QueryThread query = ThreadQuery();
  if (query == nullptr || query(thread, kThreadBasicInformation, &basic, sizeof(basic), nullptr) != 0 ||
      basic.teb == nullptr) {
    return {};
  }
  NT_TIB tib{};
  if (!CopyReadableBytes(&tib, basic.teb, sizeof(tib))) return {};
  const auto high = reinterpret_cast<uint64_t>(tib.StackBase);
  const auto low = reinterpret_cast<uint64_t>(tib.StackLimit);
  return low < high ? StackBounds{low, high} : StackBounds{};
}

SampleResult ThreadSampler::Sample(HANDLE thread, uint32_t max_frames, SampledStack& stack) {
  stack.depth = 0;
  if (GetThreadId(thread) == GetCurrentThreadId()) return SampleResult::kNotSuspended;
  const StackBounds bounds = BoundsOf(thread);
  if (SuspendThread(thread) == static_cast<DWORD>(-1)) return SampleResult::kNotSuspended;
  context_.ContextFlags = CONTEXT_FULL;
  const bool captured = GetThreadContext(thread, &context_) != 0;
  if (captured) Walk(bounds, max_frames, stack);
  ResumeThread(thread);
  return captured ? SampleResult::kSampled : SampleResult::kNoContext;
}

void ThreadSampler::Walk(const StackBounds& bounds, uint32_t max_frames, SampledStack& stack) {
  const uint32_t limit = max_frames < kMaxSampledFrames ? max_frames : kMaxSampledFrames;
  uint64_t lowest = bounds.low;
  while (stack.depth < limit && context_.Rip != 0) {
    const uint64_t pc = context_.Rip;
    stack.frames[stack.depth++] = pc;
    const uint64_t rsp = context_.Rsp;
    if (stack.depth == limit || rsp % 8 != 0 || rsp < lowest || rsp >= bounds.high || bounds.high - rsp < 8) return;
    DWORD64 image_base = 0;
    if (RUNTIME_FUNCTION* entry = RtlLookupFunctionEntry(pc, &image_base, nullptr)) {
      void* handler_data = nullptr;
      DWORD64 establisher = 0;
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, pc, entry, &context_, &handler_data, &establisher, nullptr);
    } else {
      context_.Rip = *reinterpret_cast<const uint64_t*>(rsp);
      context_.Rsp = rsp + 8;
    }
    lowest = rsp + 8;
  }
}

std::string DescribeAddress(uint64_t address) {
  HMODULE module = nullptr;
  char path[260] = {};
  char text[300];
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCSTR>(address), &module) &&
      GetModuleFileNameA(module, path, sizeof(path)) != 0) {
    const char* slash = std::strrchr(path, '\\');
    std::snprintf(text, sizeof(text), "%s+%llx ", slash != nullptr ? slash + 1 : path,
                  static_cast<unsigned long long>(address - reinterpret_cast<uint64_t>(module)));
  } else {
    std::snprintf(text, sizeof(text), "%llx ", static_cast<unsigned long long>(address));
  }
  return text;
}
