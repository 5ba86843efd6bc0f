// Throughput of a walk over committed guest memory: the own-process memory read per
// 64 KiB chunk, the copy that re-queries each chunk's region and cannot fault, and the
// byte-pattern search over every readable region, beside a plain search of the same
// bytes (which would fault on a freed page). Prints MB/s and the time of a full pass.

#include <rex/runtime.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "toolkit/guest_regions.h"
#include "toolkit/hook_toolkit.h"

namespace {

constexpr uint32_t kGuestBegin = 0x40000000;
constexpr uint32_t kGuestBytes = 384u << 20;
constexpr size_t kChunk = 0x10000;
constexpr uint8_t kAbsent[] = {0xDE, 0xAD, 0xBE, 0xEF};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void Report(const char* what, uint64_t bytes, double seconds) {
  const double mb_per_s = bytes / 1e6 / seconds;
  std::printf("%-44s %9.0f MB/s  %8.1f ms per %u MiB\n", what, mb_per_s, 1e3 * kGuestBytes / 1e6 / mb_per_s,
              kGuestBytes >> 20);
}

}  // namespace

int main() {
  std::unique_ptr<rex::Runtime> runtime = rex::Runtime::Create({}, nullptr);
  if (!runtime) return 1;
  uint8_t* begin = runtime->memory()->TranslateVirtual(kGuestBegin);
  uint8_t* end = begin + kGuestBytes;
  // Committed in pieces of 4 MiB, every page touched, as the game's heaps would be.
  for (uint8_t* piece = begin; piece < end; piece += 4u << 20) {
    if (VirtualAlloc(piece, 4u << 20, MEM_COMMIT, PAGE_READWRITE) == nullptr) return 1;
  }
  for (uint8_t* page = begin; page < end; page += 0x1000) *page = static_cast<uint8_t>(page - begin);

  std::vector<uint8_t> buffer(kChunk);
  const uint64_t own_read_bytes = 64u << 20;
  Clock::time_point start = Clock::now();
  for (uint8_t* chunk = begin; chunk < begin + own_read_bytes; chunk += kChunk) {
    if (!qz7::ReadOwnMemory(chunk, buffer.data(), kChunk)) return 2;
  }
  Report("own-process read, 64 KiB chunks", own_read_bytes, Seconds(start));

  start = Clock::now();
  for (uint8_t* chunk = begin; chunk < end; chunk += kChunk) {
    if (!CopyReadableBytes(buffer.data(), chunk, kChunk)) return 3;
  }
  Report("re-queried fault-tolerant copy, 64 KiB chunks", kGuestBytes, Seconds(start));

  int64_t hits = 0;
  start = Clock::now();
  WalkReadableRegions(begin, end, RegionCut::kClipped, [&](const uint8_t* region, const uint8_t* region_end) {
    hits += FindBytes(region, region_end, kAbsent, sizeof(kAbsent)) >= 0;
    return true;
  });
  Report("region walk with FindBytes (absent pattern)", kGuestBytes, Seconds(start));

  start = Clock::now();
  for (const uint8_t* at = begin; at < end; ++at) {
    at = static_cast<const uint8_t*>(std::memchr(at, kAbsent[0], end - at));
    if (at == nullptr) break;
    hits += std::memcmp(at, kAbsent, sizeof(kAbsent)) == 0;
  }
  Report("plain search of the same bytes (can fault)", kGuestBytes, Seconds(start));
  return hits == 0 ? 0 : 4;
}
