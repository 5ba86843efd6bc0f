#pragma once

// Walks over the readable regions of host memory (the host view of guest memory) and
// reads from them in a way that cannot fault: the game may free a page at any time, and
// a freed page ends the read of that region, never the process.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

// How a used region is cut to the walked range [lo, hi): clipped, the part inside it;
// unclipped, regions whose base lies below lo are skipped and the others handed whole.
enum class RegionCut { kClipped, kUnclipped };

// Calls `visit` with [begin, end) of each used region of [lo, hi), in address order, while
// it returns true. A region is used when it is committed, neither no-access nor guarded,
// and read-only, read-write, write-copy or execute-read-write. A failed query ends the
// walk. The region can be given back during the visit: its bytes are read only through
// the copies and loads below.
void WalkReadableRegions(const uint8_t* lo, const uint8_t* hi, RegionCut cut,
                         const std::function<bool(const uint8_t* begin, const uint8_t* end)>& visit);

// Copies `length` bytes without a query; a fault of the copy ends it, as for the single
// accesses below. False when a byte could not be read or written (the bytes before it
// are copied).
bool CopyFaultTolerant(void* out, const void* host, size_t length);
// As CopyFaultTolerant: the bytes copied before the fault, `length` when there was none.
// A fault leaves every byte after the ones counted as it was.
size_t CopyFaultTolerantCounted(void* out, const void* host, size_t length);

extern "C" const char qz7_guarded_routines[];
// A load or store instruction whose fault resumes at a label instead of ending the
// process. QZ7_FAULT_RECORD(resume) puts two RIP-relative no-ops right before it, which
// the vectored handler of guest_regions.cpp reads behind a faulting instruction of this
// binary: the first names qz7_guarded_routines (so that reference also links the handler
// into every binary with such an instruction), the second the resume label. No branch is
// taken and nothing is read on the way through.
#define QZ7_FAULT_RECORD(resume) "nopl qz7_guarded_routines(%%rip)\n\tnopl " resume "(%%rip)\n\t"
// Where a fault of the instruction at `instruction` resumes when it is one of the
// non-faulting accesses (those below and the copy routine's), else 0: the accesses the
// fault handler serves, for a test that tells them from plain ones.
uint64_t NonFaultingAccessResume(uint64_t instruction);

namespace qz7 {
// A seam for tests: when set, the fault handler calls it before each write of its re-arm
// of a guarded page that one of the accesses below touched, with the page and the write's
// number (0 the guard's return after the handler's query, then each protection put back).
inline std::atomic<void (*)(void* page, int write)> guard_rearm_seam{nullptr};
}  // namespace qz7

// A value of 1, 2, 4 or 8 bytes in host byte order loaded or stored without a query by a
// single instruction: false, without faulting, when its page cannot be read (or written)
// at that moment. A fault that another exception handler serves (it makes the page
// accessible and continues) is left to it: the access then completes. A guarded page
// touched here keeps its guard (put back after the fault, not atomically:
// toolkit/hook_toolkit.h). The memory operand orders the access among the compiler's own;
// each is `volatile`, since GCC 12 drops an `asm goto` with outputs whose value goes
// unused.
template <typename Value>
using UnalignedValue [[gnu::aligned(1), gnu::may_alias]] = Value;
template <typename Value>
concept FaultTolerantValue = sizeof(Value) == 1 || sizeof(Value) == 2 || sizeof(Value) == 4 || sizeof(Value) == 8;

template <FaultTolerantValue Value>
[[gnu::always_inline]] inline bool LoadFaultTolerant(const void* host, Value* value) {
  Value loaded;
  asm volatile goto(QZ7_FAULT_RECORD("%l[fault]") "mov %[memory], %[loaded]"
                    : [loaded] "=r"(loaded)
                    : [memory] "m"(*static_cast<const UnalignedValue<Value>*>(host))
                    :
                    : fault);
  *value = loaded;
  return true;
fault:
  return false;
}
template <FaultTolerantValue Value>
[[gnu::always_inline]] inline bool StoreFaultTolerant(void* host, Value value) {
  asm volatile goto(QZ7_FAULT_RECORD("%l[fault]") "mov %[value], %[memory]"
                    :
                    : [memory] "m"(*static_cast<UnalignedValue<Value>*>(host)), [value] "r"(value)
                    : "memory"
                    : fault);
  return true;
fault:
  return false;
}
[[gnu::always_inline]] inline bool StoreWordFaultTolerant(void* host, uint32_t value) {
  return StoreFaultTolerant(host, value);
}

// Copies `length` bytes, each chunk after a query of its region: false, without faulting,
// when a byte is not committed and readable or is freed during the copy.
bool CopyReadableBytes(void* out, const void* host, size_t length);

// The offset from `start` of the first place where all `length` bytes of the pattern
// match and the match lies wholly before `end`; -1 when there is none or the range is
// shorter than the pattern, and when a byte of the range cannot be read (the range is
// read in copied chunks).
int64_t FindBytes(const uint8_t* start, const uint8_t* end, const uint8_t* pattern, size_t length);

// Calls `visit` for consecutive chunks of [begin, end) with a copy holding the chunk and
// up to `overlap` bytes after it (fewer at the end), so a record of up to overlap + 1
// bytes that starts in the chunk lies in the copy. The visitor gets the copy, the chunk's
// own size, the bytes copied and the chunk's host address, and returns false to stop. A
// chunk that cannot be copied ends the walk of the range; the result is false then.
bool ForEachCopiedChunk(
    const uint8_t* begin, const uint8_t* end, size_t overlap,
    const std::function<bool(const uint8_t* copy, size_t chunk, size_t copied, const uint8_t* host)>& visit);
