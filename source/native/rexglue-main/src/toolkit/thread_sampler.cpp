#include "toolkit/thread_sampler.h"

#include <algorithm>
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

constexpr DWORD kUnreadable = PAGE_NOACCESS | PAGE_GUARD;

// The low end of the run of committed, readable pages of [low, high) that ends at
// `high`; false when there is none. Regions are asked from `low` up: under Wine a query
// on a stack gives the region from the page asked to its top.
bool CommittedTop(uint64_t low, uint64_t high, uint64_t* top_low) {
  uint64_t run = low;
  for (uint64_t at = low; at < high;) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof(info)) != sizeof(info)) return false;
    const uint64_t end = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
    if (info.State != MEM_COMMIT || (info.Protect & kUnreadable) != 0) run = end;
    at = end;
  }
  *top_low = run;
  return run < high;
}

// The x64 unwind codes this walk knows (UNWIND_CODE's operation).
enum UnwindOperation : uint8_t {
  kPushNonVolatile = 0,
  kAllocateLarge = 1,
  kAllocateSmall = 2,
  kSetFrameRegister = 3,
  kSaveNonVolatile = 4,
  kSaveNonVolatileFar = 5,
  kSaveXmm128 = 8,
  kSaveXmm128Far = 9,
  kPushMachineFrame = 10,
};
constexpr uint8_t kChainedInfo = 0x4;  // UNW_FLAG_CHAININFO
// The integer registers in the unwind information's numbering.
constexpr DWORD64 CONTEXT::*kRegisters[16] = {&CONTEXT::Rax, &CONTEXT::Rcx, &CONTEXT::Rdx, &CONTEXT::Rbx,
                                              &CONTEXT::Rsp, &CONTEXT::Rbp, &CONTEXT::Rsi, &CONTEXT::Rdi,
                                              &CONTEXT::R8,  &CONTEXT::R9,  &CONTEXT::R10, &CONTEXT::R11,
                                              &CONTEXT::R12, &CONTEXT::R13, &CONTEXT::R14, &CONTEXT::R15};
constexpr int kMostChainedEntries = 32;

// The stack bytes the unwinder reads for one frame: from its base (the stack pointer, or
// the frame register's value less its offset once the prologue has set it) up through
// the saved registers, the allocations and the return address.
struct FrameReads {
  bool known = true;  // every unwind code is one of the above
  bool frame_register = false;
  uint8_t register_number = 0;
  uint64_t register_offset = 0;
  uint64_t bytes = 8;
};

FrameReads ReadsOf(DWORD64 image_base, const RUNTIME_FUNCTION* entry, DWORD64 pc) {
  FrameReads reads;
  uint64_t pushed = 0;  // pushes and allocations
  uint64_t saved = 0;   // the farthest save above the base
  for (int link = 0; link < kMostChainedEntries; ++link) {
    const auto* info = reinterpret_cast<const uint8_t*>(image_base + entry->UnwindData);
    const uint8_t prolog_bytes = info[1];
    const uint8_t count = info[2];
    const auto* codes = reinterpret_cast<const uint16_t*>(info + 4);
    const DWORD64 offset = pc - (image_base + entry->BeginAddress);
    const bool in_prolog = link == 0 && offset < prolog_bytes;
    for (uint32_t i = 0; i < count;) {
      const uint8_t operation = codes[i] >> 8 & 0xF;
      const uint8_t operation_info = codes[i] >> 12;
      const bool done = !in_prolog || (codes[i] & 0xFF) <= offset;
      const uint64_t next = i + 1 < count ? codes[i + 1] : 0;
      const uint64_t next_two = i + 2 < count ? next | uint64_t{codes[i + 2]} << 16 : 0;
      uint32_t slots = 1;
      uint64_t push = 0;
      uint64_t save = 0;
      switch (operation) {
        case kPushNonVolatile:
          push = 8;
          break;
        case kAllocateLarge:
          slots = operation_info == 0 ? 2 : 3;
          push = operation_info == 0 ? next * 8 : next_two;
          break;
        case kAllocateSmall:
          push = uint64_t{operation_info} * 8 + 8;
          break;
        case kSetFrameRegister:
          if (done) {
            reads.frame_register = true;
            reads.register_number = info[3] & 0xF;
            reads.register_offset = static_cast<uint64_t>(info[3] >> 4) * 16;
          }
          break;
        case kSaveNonVolatile:
        case kSaveNonVolatileFar:
        case kSaveXmm128:
        case kSaveXmm128Far: {
          // A far save's offset is in bytes, a near one's in units of the saved register.
          const uint64_t unit = operation == kSaveXmm128 || operation == kSaveXmm128Far ? 16 : 8;
          const bool in_bytes = operation == kSaveNonVolatileFar || operation == kSaveXmm128Far;
          slots = in_bytes ? 3 : 2;
          save = (in_bytes ? next_two : next * unit) + unit;
          break;
        }
        case kPushMachineFrame:
          push = operation_info == 0 ? 40 : 48;
          break;
        default:
          reads.known = false;
          return reads;
      }
      if (done) {
        saved = std::max(saved, pushed + save);
        pushed += push;
      }
      i += slots;
    }
    if ((info[0] >> 3 & kChainedInfo) == 0) break;
    entry = reinterpret_cast<const RUNTIME_FUNCTION*>(codes + ((count + 1) & ~1));
  }
  reads.bytes = std::max(saved, pushed + 8);
  return reads;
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
// before the thread is suspended: the committed, readable part at the top of
// [StackLimit, StackBase), where the thread runs; empty when it cannot be read.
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
  const auto limit = reinterpret_cast<uint64_t>(tib.StackLimit);
  uint64_t low = 0;
  return limit < high && CommittedTop(limit, high, &low) ? StackBounds{low, high} : StackBounds{};
}

bool ThreadSampler::StackBounds::Holds(uint64_t address, uint64_t bytes) const {
  return address >= low && address < high && high - address >= bytes;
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

// Each frame is unwound only when every stack byte the unwinder reads for it lies in the
// thread's committed stack, above the frame before; else the walk ends at it.
void ThreadSampler::Walk(const StackBounds& bounds, uint32_t max_frames, SampledStack& stack) {
  const uint32_t limit = max_frames < kMaxSampledFrames ? max_frames : kMaxSampledFrames;
  uint64_t lowest = bounds.low;
  while (stack.depth < limit && context_.Rip != 0) {
    const uint64_t pc = context_.Rip;
    stack.frames[stack.depth++] = pc;
    const uint64_t rsp = context_.Rsp;
    if (stack.depth == limit || rsp % 8 != 0 || rsp < lowest || !bounds.Holds(rsp, 8)) return;
    DWORD64 image_base = 0;
    if (RUNTIME_FUNCTION* entry = RtlLookupFunctionEntry(pc, &image_base, nullptr)) {
      if (!FrameInStack(bounds, image_base, entry, pc)) return;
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

bool ThreadSampler::FrameInStack(const StackBounds& bounds, DWORD64 image_base, const RUNTIME_FUNCTION* entry,
                                 DWORD64 pc) const {
  const FrameReads reads = ReadsOf(image_base, entry, pc);
  if (!reads.known || !bounds.Holds(context_.Rsp, reads.bytes)) return false;
  if (!reads.frame_register) return true;
  const DWORD64 frame = context_.*kRegisters[reads.register_number] - reads.register_offset;
  return bounds.Holds(frame, reads.bytes);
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
