/*
 * Reads memory of this process that may be unmapped at any moment, and searches it for byte
 * patterns. A region query alone can be out of date by the time of the read, so the copy itself
 * survives faults: a vectored handler moves a faulting thread to the routine's failure return.
 * CopyReadableBytes joins both, region by region; ForEachCopiedChunk hands its copies to a visitor
 * in 64 KB chunks, and FindBytes searches those copies, never the live memory. WalkReadableRegions
 * stands apart and only lists regions, so its visitor must expect them to change.
 */
#include "guest_regions.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "thread_slot.h"

// A copy routine whose faults end it: a leaf that touches no stack and no callee-saved
// register, so the vectored handler below can resume any fault inside it at its failure
// return. Arguments as the x64 calling convention passes them: rcx destination, rdx
// source, r8 byte count; eax 1 when every byte was copied, 0 after a fault.
extern "C" int qz7_guarded_copy(void* out, const void* host, size_t length);
// Declared as an array so that the name itself yields the label's address.
extern "C" const char qz7_guarded_copy_fault[];
asm(R"(
  .text
  .p2align 4
  .globl qz7_guarded_copy
  .globl qz7_guarded_copy_fault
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
  movl $1, %eax
  ret
qz7_guarded_copy_fault:
  xorl %eax, %eax
  ret
)");

namespace {

constexpr DWORD kUnreadable = PAGE_NOACCESS | PAGE_GUARD;
constexpr DWORD kWalkedProtections = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE;
constexpr size_t kChunkBytes = 0x10000;

LONG CALLBACK ResumeGuardedCopy(EXCEPTION_POINTERS* exception) {
  const DWORD code = exception->ExceptionRecord->ExceptionCode;
  const auto rip = exception->ContextRecord->Rip;
  const auto begin = reinterpret_cast<DWORD64>(&qz7_guarded_copy);
  const auto fault = reinterpret_cast<DWORD64>(qz7_guarded_copy_fault);
  // Only faults inside the copy loop are taken, whether from reading the source or writing the
  // destination; others go on to the next handler.
  if ((code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_GUARD_PAGE || code == EXCEPTION_IN_PAGE_ERROR) &&
      rip >= begin && rip < fault) {
    exception->ContextRecord->Rip = fault;
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

void InstallGuardedCopyHandler() {
  static std::once_flag installed;
  // The 1 puts this handler at the front of the chain. Registering once keeps repeated copies from
  // adding more handlers.
  std::call_once(installed, [] { AddVectoredExceptionHandler(1, ResumeGuardedCopy); });
}

// Bytes readable from `host` to the end of its region (0 when it is not readable).
size_t ReadableBytesAt(const uint8_t* host) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(host, &info, sizeof(info)) != sizeof(info)) return 0;
  if (info.State != MEM_COMMIT || (info.Protect & kUnreadable) != 0) return 0;
  return static_cast<const uint8_t*>(info.BaseAddress) + info.RegionSize - host;
}

}  // namespace

void WalkReadableRegions(const uint8_t* lo, const uint8_t* hi, RegionCut cut,
                         const std::function<bool(const uint8_t* begin, const uint8_t* end)>& visit) {
  const uint8_t* cursor = lo;
  while (cursor < hi) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(cursor, &info, sizeof(info)) != sizeof(info)) return;
    const auto* region = static_cast<const uint8_t*>(info.BaseAddress);
    const uint8_t* region_end = region + info.RegionSize;
    // Masking with 0xFF drops modifier bits such as PAGE_NOCACHE. PAGE_EXECUTE_READ and
    // PAGE_EXECUTE are not in the walked set, so plain code pages are passed over.
    const bool used = info.State == MEM_COMMIT && (info.Protect & kUnreadable) == 0 &&
                      (info.Protect & 0xFF & kWalkedProtections) != 0;
    // Without clipping, a region that begins before lo is skipped and one that reaches past hi is
    // visited to its full end.
    if (used && (cut == RegionCut::kClipped || region >= lo) &&
        !visit(std::max(region, lo), cut == RegionCut::kClipped ? std::min(region_end, hi) : region_end)) {
      return;
    }
    cursor = region_end;
  }
}

bool CopyFaultTolerant(void* out, const void* host, size_t length) {
  InstallGuardedCopyHandler();
  return qz7_guarded_copy(out, host, length) != 0;
}

bool CopyReadableBytes(void* out, const void* host, size_t length) {
  auto* target = static_cast<uint8_t*>(out);
  const auto* source = static_cast<const uint8_t*>(host);
  while (length > 0) {
    // A piece never crosses a region border, since the next region may be unreadable. On failure,
    // pieces already copied stay in out.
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
  // The buffer is reused by later walks on the same thread, so visit must neither keep the copy
  // nor start another walk.
  static qz7::ThreadSlot<std::vector<uint8_t>> thread_buffer;
  std::vector<uint8_t>& buffer = thread_buffer.Get();
  for (const uint8_t* chunk = begin; chunk < end; chunk += kChunkBytes) {
    const size_t own = std::min<size_t>(kChunkBytes, end - chunk);
    // The overlap lets a match straddle two chunks: for 0x10002 bytes with overlap 3, the first
    // copy holds all 0x10002, the second the last 2.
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
      // Searches only starts where the whole pattern fits: with chunk and copied both 10 and
      // length 4, starts 0 to 6.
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
  // A match ends the walk with true; unreadable memory before any match gives -1.
  return read ? found : -1;
}
