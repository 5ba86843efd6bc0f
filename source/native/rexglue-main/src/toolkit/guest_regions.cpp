#include "toolkit/guest_regions.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "toolkit/thread_slot.h"

// A copy routine whose faults end it: a leaf that touches no stack and no callee-saved
// register, so the vectored handler below can resume any fault inside it at its failure
// return, which returns the bytes left (r8, which counts down as the bytes are copied).
// rcx destination, rdx source, r8 byte count as the calling convention passes them; rax
// the bytes not copied, 0 when every byte was.
extern "C" size_t qz7_guarded_copy(void* out, const void* host, size_t length);
extern "C" const char qz7_guarded_fault[];
extern "C" IMAGE_DOS_HEADER __ImageBase;
asm(R"(
  .text
  .p2align 4
  .globl qz7_guarded_routines
  .globl qz7_guarded_copy
  .globl qz7_guarded_fault
qz7_guarded_routines:
qz7_guarded_copy:
  cmpq $8, %r8
  jb 2f
1:
  movq (%rdx), %rax
  movq %rax, (%rcx)
  addq $8, %rdx
  addq $8, %rcx
  subq $8, %r8
  cmpq $8, %r8
  jae 1b
2:
  testq %r8, %r8
  jz 3f
  movb (%rdx), %al
  movb %al, (%rcx)
  incq %rdx
  incq %rcx
  decq %r8
  jmp 2b
3:
  xorl %eax, %eax
  ret
qz7_guarded_fault:
  movq %r8, %rax
  ret
)");

namespace {

constexpr DWORD kUnreadable = PAGE_NOACCESS | PAGE_GUARD;
constexpr DWORD kWalkedProtections = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE;
constexpr size_t kChunkBytes = 0x10000;

// The two no-ops of QZ7_FAULT_RECORD: nopl rel32(%rip), each 0F 1F 05 and a 32-bit
// displacement from the end of the no-op.
constexpr uint8_t kRipNop[] = {0x0F, 0x1F, 0x05};
constexpr size_t kRipNopBytes = 7;

// The target of the RIP-relative no-op at `nop`, when it is one.
std::optional<DWORD64> RipNopTarget(const uint8_t* nop) {
  if (std::memcmp(nop, kRipNop, sizeof(kRipNop)) != 0) return std::nullopt;
  int32_t displacement = 0;
  std::memcpy(&displacement, nop + sizeof(kRipNop), sizeof(displacement));
  return reinterpret_cast<DWORD64>(nop) + kRipNopBytes + displacement;
}

// Where a fault at `rip` resumes, or 0 when it is not a fault of the non-faulting accesses.
// The bytes before `rip` are read only inside this binary's image.
DWORD64 ResumeAddress(DWORD64 rip) {
  const auto routines = reinterpret_cast<DWORD64>(qz7_guarded_routines);
  const auto fault = reinterpret_cast<DWORD64>(qz7_guarded_fault);
  if (rip >= routines && rip < fault) return fault;
  const auto image = reinterpret_cast<DWORD64>(&__ImageBase);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + __ImageBase.e_lfanew);
  if (rip < image + 2 * kRipNopBytes || rip >= image + headers->OptionalHeader.SizeOfImage) return 0;
  const auto* record = reinterpret_cast<const uint8_t*>(rip - 2 * kRipNopBytes);
  if (RipNopTarget(record) != routines) return 0;
  return RipNopTarget(record + kRipNopBytes).value_or(0);
}

constexpr uintptr_t kPageMask = 0xFFF;

// Writes of one re-arm: the guard's return, then the owner's protections put back.
constexpr int kRearmWrites = 8;

constexpr DWORD Unguarded(DWORD protection) { return protection & ~static_cast<DWORD>(PAGE_GUARD); }

// A guarded page loses its guard on the touch that raised the fault; it gets it back, so
// its owner (a thread growing its stack, a runtime watching the page) still sees the next
// touch. The guard goes back onto the protection the query found after the fault. Each
// write tells the protection it replaced: one other than the page held after the write
// before (the queried one, for the first) the owner set since, and it goes back as the
// owner set it; a touch that took the guard meanwhile is no change. A page no longer
// committed, no-access or guarded again at the query is left as it is. Not atomic: see
// toolkit/hook_toolkit.h.
void KeepGuard(const EXCEPTION_RECORD& record) {
  if (record.NumberParameters < 2) return;
  void* page = reinterpret_cast<void*>(record.ExceptionInformation[1] & ~kPageMask);
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(page, &info, sizeof(info)) == 0 || info.State != MEM_COMMIT || (info.Protect & kUnreadable) != 0) {
    return;
  }
  DWORD expected = info.Protect;
  DWORD put = info.Protect | PAGE_GUARD;
  for (int write = 0; write < kRearmWrites; ++write) {
    if (void (*const seam)(void*, int) = qz7::guard_rearm_seam.load(std::memory_order_relaxed)) seam(page, write);
    DWORD replaced = 0;
    if (!VirtualProtect(page, 1, put, &replaced) || Unguarded(replaced) == Unguarded(expected)) return;
    expected = put;
    put = replaced;
  }
}

LONG CALLBACK ResumeGuardedAccess(EXCEPTION_POINTERS* exception) {
  const DWORD code = exception->ExceptionRecord->ExceptionCode;
  if (code != EXCEPTION_ACCESS_VIOLATION && code != EXCEPTION_GUARD_PAGE && code != EXCEPTION_IN_PAGE_ERROR) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const DWORD64 resume = ResumeAddress(exception->ContextRecord->Rip);
  if (resume == 0) return EXCEPTION_CONTINUE_SEARCH;
  if (code == EXCEPTION_GUARD_PAGE) KeepGuard(*exception->ExceptionRecord);
  exception->ContextRecord->Rip = resume;
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Installed when the binary loads, before any hook or module thread runs, at the end of
// the handler list: a handler installed before it (a runtime's, for pages it watches) sees each fault first
// and may serve it, and this one resumes only what is left of its own accesses.
[[maybe_unused]] const PVOID guarded_routines_handler = AddVectoredExceptionHandler(0, ResumeGuardedAccess);

// Bytes readable from `host` to the end of its region (0 when it is not readable).
size_t ReadableBytesAt(const uint8_t* host) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(host, &info, sizeof(info)) != sizeof(info)) return 0;
  if (info.State != MEM_COMMIT || (info.Protect & kUnreadable) != 0) return 0;
  return static_cast<const uint8_t*>(info.BaseAddress) + info.RegionSize - host;
}

}  // namespace

uint64_t NonFaultingAccessResume(uint64_t instruction) { return ResumeAddress(instruction); }

void WalkReadableRegions(const uint8_t* lo, const uint8_t* hi, RegionCut cut,
                         const std::function<bool(const uint8_t* begin, const uint8_t* end)>& visit) {
  const uint8_t* cursor = lo;
  while (cursor < hi) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(cursor, &info, sizeof(info)) != sizeof(info)) return;
    const auto* region = static_cast<const uint8_t*>(info.BaseAddress);
    const uint8_t* region_end = region + info.RegionSize;
    const bool used = info.State == MEM_COMMIT && (info.Protect & kUnreadable) == 0 &&
                      (info.Protect & 0xFF & kWalkedProtections) != 0;
    if (used && (cut == RegionCut::kClipped || region >= lo) &&
        !visit(std::max(region, lo), cut == RegionCut::kClipped ? std::min(region_end, hi) : region_end)) {
      return;
    }
    cursor = region_end;
  }
}

bool CopyFaultTolerant(void* out, const void* host, size_t length) { return qz7_guarded_copy(out, host, length) == 0; }

size_t CopyFaultTolerantCounted(void* out, const void* host, size_t length) {
  return length - qz7_guarded_copy(out, host, length);
}

bool CopyReadableBytes(void* out, const void* host, size_t length) {
  auto* target = static_cast<uint8_t*>(out);
  const auto* source = static_cast<const uint8_t*>(host);
  while (length > 0) {
    const size_t piece = std::min({length, kChunkBytes, ReadableBytesAt(source)});
    if (piece == 0 || !CopyFaultTolerant(target, source, piece)) return false;
    target += piece;
    source += piece;
    length -= piece;
  }
  return true;
}

bool ForEachCopiedChunk(
    const uint8_t* begin, const uint8_t* end, size_t overlap,
    const std::function<bool(const uint8_t* copy, size_t chunk, size_t copied, const uint8_t* host)>& visit) {
  static qz7::ThreadSlot<std::vector<uint8_t>> thread_buffer;
  std::vector<uint8_t>& buffer = thread_buffer.Get();
  for (const uint8_t* chunk = begin; chunk < end; chunk += kChunkBytes) {
    const size_t own = std::min<size_t>(kChunkBytes, end - chunk);
    const size_t copied = std::min<size_t>(own + overlap, end - chunk);
    buffer.resize(copied);
    if (!CopyReadableBytes(buffer.data(), chunk, copied)) return false;
    if (!visit(buffer.data(), own, copied, chunk)) return true;
  }
  return true;
}

int64_t FindBytes(const uint8_t* start, const uint8_t* end, const uint8_t* pattern, size_t length) {
  if (length == 0 || end < start || static_cast<size_t>(end - start) < length) return -1;
  int64_t found = -1;
  const bool read = ForEachCopiedChunk(start, end, length - 1, [&](const uint8_t* copy, size_t chunk, size_t copied,
                                                                  const uint8_t* host) {
    for (size_t at = 0; at < chunk && at + length <= copied; ++at) {
      const void* first = std::memchr(copy + at, pattern[0], std::min(chunk, copied - length + 1) - at);
      if (first == nullptr) return true;
      at = static_cast<const uint8_t*>(first) - copy;
      if (std::memcmp(copy + at, pattern, length) == 0) {
        found = host - start + static_cast<int64_t>(at);
        return false;
      }
    }
    return true;
  });
  return read ? found : -1;
}
