/*
 * Logs the game's reads of a query result while a control file's last write is less than 30 s old.
 * QueryTraceArmed decides per thread whether a call is traced, TakeSnapshot copies the query's
 * guest state before the game's function runs, and the line is written afterwards with both times
 * and the result. Writing the control file again opens a new window with a fresh call budget.
 * Guest ranges are checked with the system before they are read.
 */
#include "traces/lens_query_trace.h"

#include <windows.h>

#include <optional>
#include <string>

#include "toolkit/guest_access.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"

namespace {

constexpr int64_t kWindowFileTime = 300'000'000;  // 30 s in 100-ns units
constexpr uint64_t kCallsPerWindow = 100'000;
constexpr uint32_t kQueryKind = 9;
constexpr uint32_t kQueryBytes = 0x98;
constexpr uint32_t kFenceHolderBytes = 0x2B14;

// Kept per thread, so it needs no lock; the call budget is therefore per thread too, and two busy
// threads can log twice as many lines.
struct QueryWindow {
  int64_t next_check = 0;
  uint64_t stamp = 0;
  uint64_t calls = 0;
  bool armed = false;
};
qz7::ThreadSlot<QueryWindow> query_windows;  // this thread's window

const std::wstring& ControlPath() {
  static const std::wstring path = qz7::EnvValue(L"QZ7_QUERY_TRACE_CONTROL", 4096).value_or(std::wstring());
  return path;
}

uint64_t FileTimeValue(const FILETIME& time) { return uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime; }

// The host range lies in one committed region that is neither no-access nor guarded,
// asked of the system each time.
bool IsInOneReadableRegion(const uint8_t* host, size_t length) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(host, &info, sizeof(info)) == 0 || info.State != MEM_COMMIT) return false;
  if ((info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0) return false;
  // A range that runs on into a neighbouring region is refused, even when that region is readable
  // too.
  return static_cast<const uint8_t*>(info.BaseAddress) + info.RegionSize >= host + length;
}

// Each side of 0xE0000000, where the mapping jumps, is asked on its own.
bool IsGuestReadable(uint8_t* base, uint32_t address, uint32_t length) {
  // The 64-bit sum keeps a range ending at the top of guest memory from wrapping: 0xFFFFFFC0 + 64
  // gives 0x100000000. A range of 0x20 bytes from 0xDFFFFFF0 is asked as two halves of 16 bytes.
  const uint64_t end = uint64_t{address} + length;
  if (address < 0xE0000000u && end > 0xE0000000u) {
    return IsInOneReadableRegion(qz7::GuestToHost(base, address), 0xE0000000u - address) &&
           IsInOneReadableRegion(qz7::GuestToHost(base, 0xE0000000u), static_cast<size_t>(end - 0xE0000000u));
  }
  return IsInOneReadableRegion(qz7::GuestToHost(base, address), length);
}

struct QuerySnapshot {
  uint32_t physical = 0;
  uint32_t count = 0;
  uint32_t fence = 0;
  uint32_t fence_pointer = 0;
  uint32_t completed = 0;
  uint32_t block[16] = {};
};

std::optional<QuerySnapshot> TakeSnapshot(uint8_t* base, uint32_t query) {
  // The upper bound keeps the query's last byte within 32 bits; 0xFFFFFF68 is the highest address
  // accepted.
  if (query < 0x10000 || query > 0xFFFFFFFFu - (kQueryBytes - 1) || !IsGuestReadable(base, query, kQueryBytes)) {
    return std::nullopt;
  }
  if (GuestWordAt(base, query + 4) != kQueryKind) return std::nullopt;
  QuerySnapshot snapshot;
  const uint32_t entry = GuestWordAt(base, query + 0x1C);
  // Keeps the low 29 bits and adds 0x1000 for entries from 0xE0000000 up, where the shifted value
  // plus 0x200 reaches bit 12. 0xE0001000 becomes 0x2000, while 0xC0001000 becomes 0x1000.
  snapshot.physical = (entry & 0x1FFFFFFF) + (((entry >> 20) + 0x200) & 0x1000);
  const uint32_t block = 0xC0000000u + snapshot.physical;
  if (block > 0xFFFFFFC0u || !IsGuestReadable(base, block, 64)) return std::nullopt;
  for (uint32_t i = 0; i < 16; ++i)
    snapshot.block[i] = __builtin_bswap32(GuestWordAt(base, block + 4 * i));  // host order
  snapshot.fence = GuestWordAt(base, query + 0x18);
  snapshot.count = GuestWordAt(base, query + 0x94);
  // The fence part is optional: a failed check here leaves its fields at 0 and still returns the
  // snapshot. A rejected fence pointer is kept for the log, with completed at 0.
  const uint32_t holder = GuestWordAt(base, query);
  if (holder >= 0x10000 && holder <= 0xFFFFFFFFu - (kFenceHolderBytes - 1) &&
      IsGuestReadable(base, holder, kFenceHolderBytes)) {
    snapshot.fence_pointer = GuestWordAt(base, holder + 0x2B10);
    if (snapshot.fence_pointer >= 0x10000 && snapshot.fence_pointer <= 0xFFFFFFFCu &&
        IsGuestReadable(base, snapshot.fence_pointer, 4)) {
      snapshot.completed = GuestWordAt(base, snapshot.fence_pointer);
    }
  }
  return snapshot;
}

}  // namespace

bool QueryTraceArmed(uint64_t& window_stamp) {
  const std::wstring& path = ControlPath();
  if (path.empty()) return false;
  QueryWindow& window = query_windows.Get();
  const auto now = static_cast<int64_t>(qz7::PerformanceCounter());
  if (now >= window.next_check) {
    // The file is looked up at most four times a second per thread; calls in between use the
    // cached answer, so a change can take 250 ms to show.
    window.next_check = now + static_cast<int64_t>(qz7::PerformanceFrequency() / 4);
    // Cleared first, so that a missing file ends the tracing.
    window.armed = false;
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes)) {
      const uint64_t written = FileTimeValue(attributes.ftLastWriteTime);
      if (written != window.stamp) {
        window.stamp = written;
        window.calls = 0;
      }
      FILETIME system_time{};
      GetSystemTimeAsFileTime(&system_time);
      const auto age = static_cast<int64_t>(FileTimeValue(system_time) - window.stamp);
      // A write time in the future does not arm the window. An age of 29 s is 290,000,000 units
      // and still arms it; exactly 30 s does not.
      window.armed = age >= 0 && age < kWindowFileTime;
    }
  }
  window_stamp = window.stamp;
  if (!window.armed) return false;
  window.calls += 1;
  // The 100,000th call is still traced, the next one is not, until the file's write time changes.
  return window.calls <= kCallsPerWindow;
}

namespace {

[[gnu::noinline]] void TraceQueryRead(PPCContext& ctx, uint8_t* base) {
  const uint32_t query = ctx.r3.u32;
  const uint32_t output = ctx.r4.u32;
  const uint32_t output_size = ctx.r5.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  uint64_t stamp = 0;
  uint64_t qpc0 = 0;
  std::optional<QuerySnapshot> snapshot;
  qz7::GuardHookWork("sub_82CBC970", [&] {
    if (!QueryTraceArmed(stamp)) return;
    // Taken before the snapshot, so the logged interval includes the snapshot's own cost.
    qpc0 = qz7::PerformanceCounter();
    snapshot = TakeSnapshot(base, query);
  });
  __imp__sub_82CBC970(ctx, base);
  if (!snapshot) return;
  qz7::GuardHookWork("sub_82CBC970", [&] {
    const uint64_t qpc1 = qz7::PerformanceCounter();
    // Without a readable output word samples is logged as 0, and output_valid tells that from a
    // real count of zero.
    const bool output_valid =
        output_size >= 4 && output >= 0x10000 && output <= 0xFFFFFFFCu && IsGuestReadable(base, output, 4);
    const uint32_t samples = output_valid ? GuestWordAt(base, output) : 0;
    const uint32_t* w = snapshot->block;
    QZ7_LOG_INFO(
        "QZ7_QUERY_READ window={} qpc0={} qpc1={} freq={} query={:08X} physical={:08X} caller={:08X} code={:08X} "
        "samples={} output_valid={} count={} fence={} completed={} fence_ptr={:08X} end_pass={},{} begin_pass={},{} "
        "end_total={},{} begin_total={},{}",
        stamp, qpc0, qpc1, qz7::PerformanceFrequency(), query, snapshot->physical, caller, ctx.r3.u32, samples,
        output_valid, snapshot->count, snapshot->fence, snapshot->completed, snapshot->fence_pointer, w[4], w[5], w[12],
        w[13], w[0], w[1], w[8], w[9]);
  });
}

}  // namespace

// Reads a GPU sample-count query's result (r3 the query, r4 the buffer, r5 its size).
QZ7_HOOK(82CBC970);
void sub_82CBC970(PPCContext& ctx, uint8_t* base) {
  // Decided once, at the first call; without a control path later calls go straight to the game's
  // function.
  static const bool traced = !ControlPath().empty();
  if (!traced) {
    __imp__sub_82CBC970(ctx, base);
    return;
  }
  TraceQueryRead(ctx, base);
}
