// The guest settings scan thread: at fixed times after the kernel came up it finds the
// game's GameTimeSettings and ClientSettings records in guest memory, reports each once
// and changes fields by mode word; with "dumpimg" it writes the loaded image instead.

#include <rex/kernel.h>
#include <rex/memory.h>
#include <windows.h>

#include <cstdio>
#include <vector>

#include "fps_experiment/hooks.h"
#include "toolkit/guest_regions.h"

namespace {

// Runs passes over guest memory at fixed offsets from a common start. Run picks the work from the
// mode text, waits for the guest base, and in each pass lets the probes go first, then searches
// for records, then optionally resets objects that point at them. The set of seen objects lives
// across passes: it keeps a record from being reported twice and gives the unlock step its
// settings addresses. Records are checked on copies, while changes go through
// StoreWritableHostBytes to the guest address.
constexpr uint32_t kKernelPollMs = 200;
constexpr uint64_t kGuestBytes = 0x100000000ull;
constexpr uint32_t kGameTimeSettingsBytes = 61;  // through VarSim at +60
constexpr uint32_t kClientSettingsBytes = 168;   // the search key at +104 and 64 bytes behind it
constexpr uint32_t kClientKey = 104;
constexpr uint8_t kGameTimeSignature[28] = {0x41, 0x20, 0x00, 0x00, 0x41, 0xF0, 0x00, 0x00, 0x43, 0x48,
                                            0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xBF, 0x80, 0x00, 0x00,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0x3F, 0x80, 0x00, 0x00};
constexpr uint8_t kClientKeyBytes[4] = {0x3D, 0xCC, 0xCC, 0xCD};
constexpr uint32_t kClientValues[][2] = {
    {40, 0x3CA3D70A}, {68, 0x3C23D70A}, {76, 0x3E4CCCCD}, {92, 0x3F800000}, {112, 0x3C23D70A}};
constexpr uint32_t kSixty = 0x42700000;
constexpr uint32_t kUnlockBegin = 0x40000000;
constexpr uint32_t kUnlockEnd = 0x50000000;
constexpr uint32_t kImageBegin = 0x82000000;
constexpr uint32_t kImageEnd = 0x84800000;
constexpr uint32_t kImageDumpDelayMs = 60000;
constexpr uint32_t kFirstNormalDelay = 60000;
constexpr std::string_view kLatencyNames[] = {"MinLatency",       "MaxLatency",       "PacketDrops", "AimScale",
                                              "CorruptionChance", "DuplicationChance"};

using fps_hooks::ForEachMatch;
using fps_hooks::GuestAddressOf;

// Times are offsets from the start of scanning, not gaps between passes. The early schedule has 28
// passes, from 10 s to 118 s.
std::vector<uint32_t> Schedule(std::string_view mode) {
  if (!ModeHas(mode, "early")) return {60000, 90000, 120000};
  std::vector<uint32_t> delays;
  for (uint32_t delay = 10000; delay <= 118000; delay += 4000) delays.push_back(delay);
  return delays;
}

void ScanGameTimeSettings(uint8_t* base, std::string_view mode, SeenObjects& seen, const uint8_t* b,
                          const uint8_t* e) {
  if (e - b < 28) return;
  ForEachMatch(b, e, kGameTimeSignature, sizeof(kGameTimeSignature), 1, [&](const uint8_t* p) {
    uint8_t record[kGameTimeSettingsBytes];
    const uint8_t* host = p - 28;
    // The signature begins 28 bytes into the record, so a match near the region's start may have
    // no room for the bytes before it. The whole record must lie in this region before it is
    // copied.
    if (p - b < 28 || e - host < kGameTimeSettingsBytes || !CopyReadableBytes(record, host, sizeof(record))) return;
    const uint32_t guest = GuestAddressOf(base, host);
    // Doubling the address leaves the lowest bit for the kind: even here, odd for ClientSettings.
    // The record at 0x40001000 gets key 0x80002000. The key is 64 bits wide because doubling an
    // address from 0x80000000 up would overflow 32.
    if (seen.insert(uint64_t{guest} * 2).second) {
      QZ7_LOG_WARN("QZ7_FPSTEST GameTimeSettings guest={:08X} word0={:08X} word1={:08X} MaxSimFps={:08X} "
                   "MaxVariableFps={:08X} ClampTicks={} VarSim={}",
                   guest, qz7::LoadBE32(record), qz7::LoadBE32(record + 4), qz7::LoadBE32(record + 32),
                   qz7::LoadBE32(record + 36), qz7::LoadBE32(record + 40), record[60]);
    }
    // Changes are made on every match, not just the first, so a value the game has restored is
    // written again in a later pass.
    uint8_t* writable = base + guest;
    if (ModeHas(mode, "sim60")) {
      uint8_t sixty[4];
      qz7::StoreBE32(sixty, kSixty);
      // Offset 32 lies inside the signature. A record changed here is not matched again while the
      // new value stands; UnlockGameTime still reaches it through the seen set.
      fps_hooks::StoreWritableHostBytes(writable + 32, sixty, sizeof(sixty));
    }
    if (ModeHas(mode, "var")) {
      const uint8_t one = 1;
      fps_hooks::StoreWritableHostBytes(writable + 60, &one, sizeof(one));
    }
  });
}

bool IsClientSettings(const uint8_t* record) {
  // Compares bit patterns at five further offsets, because the four key bytes alone could match
  // unrelated data.
  for (const auto& [offset, value] : kClientValues) {
    if (qz7::LoadBE32(record + offset) != value) return false;
  }
  return true;
}

void ScanClientSettings(uint8_t* base, std::string_view mode, SeenObjects& seen, const uint8_t* b,
                        const uint8_t* e) {
  if (e - b < 4) return;
  ForEachMatch(b, e, kClientKeyBytes, sizeof(kClientKeyBytes), 4, [&](const uint8_t* p) {
    uint8_t record[kClientSettingsBytes];
    const uint8_t* host = p - kClientKey;
    // Alignment is tested on the guest address, not the host pointer. With the key at +104, the 64
    // bytes from it complete the 168-byte record.
    if (GuestAddressOf(base, p) % 4 != 0 || p - b < kClientKey || e - p < 64 ||
        !CopyReadableBytes(record, host, sizeof(record)) || !IsClientSettings(record)) {
      return;
    }
    const uint32_t guest = GuestAddressOf(base, host);
    if (seen.insert(uint64_t{guest} * 2 + 1).second) {
      QZ7_LOG_WARN("QZ7_FPSTEST ClientSettings guest={:08X} word0={:08X} word1={:08X} Vsync={} "
                   "VisualFrameInterpolation={}",
                   guest, qz7::LoadBE32(record), qz7::LoadBE32(record + 4), record[161], record[162]);
    }
    const uint8_t one = 1;
    // The copy made above decides, so a field that is already nonzero is neither written nor
    // logged again.
    if (ModeHas(mode, "vfi") && record[162] == 0 &&
        fps_hooks::StoreWritableHostBytes(base + guest + 162, &one, sizeof(one))) {
      QZ7_LOG_WARN("QZ7_FPSTEST ClientSettings guest={:08X} VisualFrameInterpolation -> 1", guest);
    }
  });
}

// Searches for the settings address as the guest stores it, big-endian. The pointer sits at +44 of
// the object, so the copied 12 bytes are the words at +40, +44 and +48. Only a mode of 2 before
// the pointer and a value of 30 after it qualify; once the mode is 0, the object no longer
// matches.
void UnlockObjectsOf(uint8_t* base, uint32_t settings) {
  uint8_t pattern[4];
  qz7::StoreBE32(pattern, settings);
  WalkReadableRegions(base + kUnlockBegin, base + kUnlockEnd, RegionCut::kClipped,
                      [&](const uint8_t* b, const uint8_t* e) {
                        ForEachMatch(b, e, pattern, sizeof(pattern), 4, [&](const uint8_t* p) {
                          uint8_t around[12];
                          if (GuestAddressOf(base, p) % 4 != 0 || p - b < 44 || e - p < 8 ||
                              !CopyReadableBytes(around, p - 4, sizeof(around)) || qz7::LoadBE32(around) != 2 ||
                              qz7::LoadBE32(around + 8) != 30) {
                            return;
                          }
                          const uint8_t zero[4] = {};
                          if (!fps_hooks::StoreWritableHostBytes(base + GuestAddressOf(base, p) - 4, zero,
                                                                 sizeof(zero))) {
                            return;
                          }
                          QZ7_LOG_WARN("QZ7_FPSTEST GameTime {:08X} mode 2 -> 0 (settings {:08X})",
                                       GuestAddressOf(base, p) - 44, settings);
                        });
                        return true;
                      });
}

std::wstring ImageDumpPath() {
  wchar_t folder[260] = {};
  const DWORD length = GetTempPathW(260, folder);
  // GetTempPathW returns the needed size when the buffer is too small, so a large result is a
  // failure as well. On success the folder ends in a backslash and the name can follow directly.
  if (length == 0 || length >= 260) return {};
  wchar_t name[324] = {};
  std::swprintf(name, 324, L"%lsqz7_image_%lu.bin", folder, static_cast<unsigned long>(GetCurrentProcessId()));
  return name;
}

// The probes due at `delay`; true when one of them ends the thread.
bool RunProbes(uint8_t* base, std::string_view mode, uint32_t delay) {
  if (delay >= kFirstNormalDelay && ModeHas(mode, "probe4")) ProbeGameTime(base);
  // Needs a pass at exactly 60000 ms. The default schedule has one; the early schedule steps from
  // 58000 to 62000.
  if (delay == kFirstNormalDelay && ModeHas(mode, "probe3")) FieldOffsets(base, kLatencyNames);
  if (ModeHas(mode, "probe2")) {
    DumpFields(base, 0x842E9044, "GameTimeSettings");
    DumpFields(base, 0x842EFB80, "ClientSettings");
    QZ7_LOG_WARN("QZ7_FPSTEST probe2 done");
    return true;
  }
  // Compares the whole mode, since a substring test for "probe" would also accept "probe2",
  // "probe3" and "probe4".
  if (mode == "probe") {
    Probe(base);
    return true;
  }
  return false;
}

}  // namespace

// Matches anywhere in the text, without word boundaries: "profall" also has "prof". A new mode
// word must therefore not contain an existing one by accident.
bool ModeHas(std::string_view mode, std::string_view word) {
  return mode.size() >= word.size() && mode.find(word) != std::string_view::npos;
}

// Blocks without a time limit until the kernel and its memory exist, then returns the host address
// of guest address 0.
uint8_t* WaitForGuestBase(uint32_t poll_ms) {
  for (;;) {
    rex::system::KernelState* kernel = rex::system::KernelState::shared();
    if (kernel != nullptr && kernel->memory() != nullptr) return kernel->memory()->virtual_membase();
    qz7::SleepMilliseconds(poll_ms);
  }
}

void Scan(uint8_t* base, std::string_view mode, SeenObjects& seen) {
  WalkReadableRegions(base, base + kGuestBytes, RegionCut::kUnclipped, [&](const uint8_t* b, const uint8_t* e) {
    ScanGameTimeSettings(base, mode, seen, b, e);
    ScanClientSettings(base, mode, seen, b, e);
    return true;
  });
}

void UnlockGameTime(uint8_t* base, const SeenObjects& seen) {
  for (const uint64_t key : seen) {
    // Even keys are GameTimeSettings records; shifting right by one undoes the doubling.
    if ((key & 1) == 0) UnlockObjectsOf(base, static_cast<uint32_t>(key >> 1));
  }
}

void DumpImage() {
  uint8_t* base = WaitForGuestBase(kKernelPollMs);
  qz7::SleepMilliseconds(kImageDumpDelayMs);
  const std::wstring path = ImageDumpPath();
  FILE* file = path.empty() ? nullptr : _wfopen(path.c_str(), L"wb");
  if (file == nullptr) return;
  uint64_t total = 0;
  std::vector<uint8_t> bytes;
  WalkReadableRegions(base + kImageBegin, base + kImageEnd, RegionCut::kClipped,
                      [&](const uint8_t* b, const uint8_t* e) {
                        bytes.resize(static_cast<size_t>(e - b));
                        // A region that cannot be copied is skipped whole, before its header is
                        // written, so each header is followed by its data.
                        if (!CopyReadableBytes(bytes.data(), b, bytes.size())) return true;
                        // Each block starts with its guest address and length, in the host's byte
                        // order. Gaps between regions are not filled, so a reader must place
                        // blocks by these headers.
                        const uint32_t header[2] = {GuestAddressOf(base, b), static_cast<uint32_t>(bytes.size())};
                        std::fwrite(header, sizeof(header), 1, file);
                        std::fwrite(bytes.data(), 1, bytes.size(), file);
                        total += bytes.size();
                        return true;
                      });
  std::fclose(file);
  QZ7_LOG_WARN("QZ7_FPSTEST image dump {} bytes", total);
}

void Run(std::string mode) {
  if (ModeHas(mode, "dumpimg")) {
    DumpImage();
    return;
  }
  // These modes do their work elsewhere and need no scan thread unless "scan" is given too.
  if ((ModeHas(mode, "hook") || ModeHas(mode, "prof") || ModeHas(mode, "ticks")) && !ModeHas(mode, "scan")) return;
  uint8_t* base = WaitForGuestBase(kKernelPollMs);
  QZ7_LOG_WARN("QZ7_FPSTEST mode={} scanning guest memory", mode);
  const uint64_t start = qz7::TickCount();
  SeenObjects seen;
  for (const uint32_t delay : Schedule(mode)) {
    const uint64_t passed = qz7::TickCount() - start;
    // The test comes before the subtraction, which would wrap if a slow pass had overrun the next
    // due time; that pass then starts at once.
    if (passed < delay) qz7::SleepMilliseconds(static_cast<uint32_t>(delay - passed));
    const uint64_t pass_start = qz7::TickCount();
    // Probes run ahead of the scan, so they log memory before this pass changes it.
    if (RunProbes(base, mode, delay)) return;
    Scan(base, mode, seen);
    // Follows Scan so that settings found in this very pass are included.
    if (ModeHas(mode, "unlock")) UnlockGameTime(base, seen);
    QZ7_LOG_WARN("QZ7_FPSTEST scan at {} s took {} ms, objects seen {}", delay / 1000, qz7::TickCount() - pass_start,
                 seen.size());
  }
}
