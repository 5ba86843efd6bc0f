// Position probe ("posprobe"): follows one soldier through a chain of pointers from a
// global of the game and records its first 4 KiB every 100 ms for four minutes.

#include <rex/kernel.h>
#include <rex/memory.h>
#include <windows.h>

#include <cstdio>
#include <optional>

#include "fps_experiment/fps_experiment.h"
#include "fps_experiment/monitor.h"
#include "toolkit/guest_access.h"
#include "toolkit/hook_toolkit.h"

namespace {

constexpr uint32_t kChainGlobal = 0x841350DC;
constexpr uint32_t kChainClass = 0x82A3F850;
constexpr uint32_t kSoldierVtable = 0x82AAB0D0;
constexpr uint32_t kSoldierBytes = 4096;
constexpr uint64_t kRecordingMs = 240000;
constexpr size_t kNameUnits = 324;

// The word at value + offset, when the pointer check and a region query pass and it can
// be read now.
bool ChainWord(uint8_t* base, uint32_t value, uint32_t offset, uint32_t& word) {
  // The sum may wrap past 2^32; the test below runs on the wrapped address.
  const uint32_t at = value + offset;
  // Adding 3 in 32 bits rejects both ends with one compare: 0xFFFFFFFE wraps to 1 and 0xFFFF gives
  // 0x10002, both below 0x10003.
  if (static_cast<uint32_t>(at + 3) < 0x10003u || at < 0x10000u || !IsCommittedGuestRange(base, at, 4)) return false;
  const std::optional<uint32_t> read = ReadGuestWord(base, at);
  if (!read) return false;
  word = *read;
  return true;
}

// The soldier at the end of the chain, or 0.
uint32_t FollowChain(uint8_t* base) {
  uint32_t a = 0, b = 0, c = 0, kind = 0, d = 0, e = 0, vtable = 0;
  if (!ChainWord(base, kChainGlobal, 0, a) || !ChainWord(base, a, 52, b) || !ChainWord(base, b, 184, c)) return 0;
  // The class word is matched before +1004 is followed, since that offset means something only in
  // an object of this class.
  if (!ChainWord(base, c, 0, kind) || kind != kChainClass || !ChainWord(base, c, 1004, d)) return 0;
  // The chain ends in a pointer 4 bytes into the soldier; the lower bound keeps e - 4 at 0x10000
  // or above.
  if (!ChainWord(base, d, 0, e) || e < 0x10004) return 0;
  const uint32_t soldier = e - 4;
  if (!ChainWord(base, soldier, 0, vtable) || vtable != kSoldierVtable) return 0;
  // The highest start accepted is 0xFFFFF000, whose 4096 bytes end exactly at 2^32.
  if (soldier > 0xFFFFFFFFu - (kSoldierBytes - 1) || !IsCommittedGuestRange(base, soldier, kSoldierBytes)) return 0;
  return soldier;
}

// Used for the log line only. Returns the word at +28 as it stands unless the flag 0x40 at +9 is
// set and the target is readable; then an offset is added, so bytes 2 and 1 at +6 and +7 give 16 +
// 64 + 64 = 144.
uint32_t PositionSource(uint8_t* base, uint32_t soldier) {
  uint32_t source = GuestWordAt(base, soldier + 28);
  if ((source >> 16) != 0 && source <= 0xFFFFFFF8u && IsCommittedGuestRange(base, source, 8) &&
      (GuestByteAt(base, soldier + 9) & 0x40) != 0) {
    source += 16 + 32 * GuestByteAt(base, source + 6) + 64 * GuestByteAt(base, source + 7);
  }
  return source;
}

uint8_t* AwaitGuestMemory(uint32_t poll_ms) {
  for (;;) {
    rex::system::KernelState* kernel = rex::system::kernel_state();
    if (kernel != nullptr && kernel->memory() != nullptr) return kernel->memory()->virtual_membase();
    qz7::SleepMilliseconds(poll_ms);
  }
}

// A folder of 260 units, the 8-unit prefix, a 10-digit process id and ".bin" come to 282 units, so
// the name fits its buffer.
bool PositionFileName(wchar_t (&name)[kNameUnits]) {
  wchar_t folder[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return false;
  const int written =
      std::swprintf(name, kNameUnits, L"%lsqz7_pos_%lu.bin", folder, static_cast<unsigned long>(GetCurrentProcessId()));
  return written > 0 && static_cast<size_t>(written) < kNameUnits;
}

#pragma pack(push, 1)
// One file record is 16 header bytes, then the soldier: 4112 bytes without padding. Readers of the
// file depend on this layout.
struct PositionRecord {
  uint64_t elapsed_ms;
  uint32_t soldier;
  uint32_t tick;
  uint8_t bytes[kSoldierBytes];
};
#pragma pack(pop)

}  // namespace

void PosProbe() {
  uint8_t* base = AwaitGuestMemory(200);
  wchar_t name[kNameUnits] = {};
  const bool named = PositionFileName(name);
  const uint64_t started = qz7::TickCount();
  std::FILE* file = nullptr;
  uint64_t first_record = 0;
  uint32_t logged_soldier = 0;
  uint32_t logged_source = 0;
  static PositionRecord record;
  for (;;) {
    qz7::SleepMilliseconds(100);
    const uint32_t soldier = FollowChain(base);
    if (soldier == 0) continue;
    const uint64_t now = qz7::TickCount();
    if (soldier != logged_soldier) {
      logged_soldier = soldier;
      QZ7_LOG_WARN("QZ7_FPSTEST posprobe soldier {:08X}", soldier);
    }
    // Passes without a soldier never get here, so readers keep the last address found.
    ProbedSoldier.exchange(soldier);
    const uint32_t source = PositionSource(base, soldier);
    if (source != logged_source) {
      logged_source = source;
      QZ7_LOG_WARN("QZ7_FPSTEST possrc obj={:08X} src={:08X}", soldier, source);
    }
    // The file is created at the first soldier, which also starts the four minutes; elapsed_ms
    // counts from the start of the probe instead.
    if (file == nullptr) {
      file = named ? _wfopen(name, L"wb") : nullptr;
      if (file == nullptr) return;
      first_record = now;
    }
    if (now - first_record > kRecordingMs) break;
    if (!IsCommittedGuestRange(base, soldier, kSoldierBytes)) continue;
    const uint32_t game_time = TrackedGameTime.load(std::memory_order_relaxed);
    record.elapsed_ms = now - started;
    record.soldier = soldier;
    record.tick = game_time != 0 ? ReadGuestWordOrZero(base, game_time + 52) : 0;
    if (!qz7::CopyGuestBytes(base, soldier, record.bytes, kSoldierBytes)) continue;  // the soldier went since
    // Flushing each record keeps the finished ones in the file if the process ends abruptly.
    if (std::fwrite(&record, sizeof(record), 1, file) != 1 || std::fflush(file) != 0) break;
  }
  std::fclose(file);
}
