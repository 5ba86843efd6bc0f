// Guest memory probes of the scan thread: timing constants and GameTime objects
// ("probe4"), field-description entries of named fields ("probe3"), the field tables of
// the settings types ("probe2"), and the places of four names and what points at them
// (the mode "probe"). They only read guest memory, every read a fresh copy.

#include <optional>
#include <set>
#include <span>
#include <string>

#include "fps_experiment/hooks.h"

namespace {

using fps_hooks::ForEachMatch;
using fps_hooks::GuestAddressOf;

constexpr uint32_t kObjectsBegin = 0x40000000;
constexpr uint32_t kObjectsEnd = 0xA0000000;
constexpr uint32_t kNamesBegin = 0x82000000;
constexpr uint32_t kNamesEnd = 0x84000000;
constexpr uint32_t kEntriesBegin = 0x84000000;
constexpr uint32_t kEntriesEnd = 0x84800000;
constexpr uint32_t kReferencesEnd = 0xA0000000;
constexpr uint8_t kSettingsPointer[4] = {0x6F, 0xFA, 0xD9, 0xB0};
constexpr uint32_t kSettingsPointerAt = 44;
constexpr uint32_t kGameTimeBytes = 200;  // from the object to 156 bytes behind its settings pointer
constexpr uint32_t kMaxGameTimes = 12;
constexpr uint32_t kEntryBytes = 12;
constexpr int kTableHalf = 16;
constexpr size_t kMaxNameBytes = 64;
constexpr uint32_t kReferenceSpan = 16;
constexpr uint32_t kMaxReferences = 6;
constexpr size_t kMaxPlaces = 4096;
constexpr std::string_view kProbeNames[] = {"MaxSimFps", "VisualFrameInterpolation", "GameTimeSettings",
                                            "ClientSettings"};

// The pattern of a name: its bytes and the terminating zero.
std::string NamePattern(std::string_view name) { return std::string(name) + '\0'; }

const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

std::string ReadableValue(uint8_t* base, uint32_t address, bool single) {
  uint8_t bytes[8];
  if (!CopyReadableBytes(bytes, base + address, single ? 4 : 8)) return "unreadable";
  return single ? fmt::format("{}", fps_hooks::LoadBEF32(bytes)) : fmt::format("{}", fps_hooks::LoadBEF64(bytes));
}

void LogConstants(uint8_t* base) {
  QZ7_LOG_WARN("QZ7_FPSTEST const 84076CC8={} 84076CD0={} 82A4E148(f)={} 82A00A88(f)={} 82A00C50={} 82A00C58={}",
               ReadableValue(base, 0x84076CC8, false), ReadableValue(base, 0x84076CD0, false),
               ReadableValue(base, 0x82A4E148, true), ReadableValue(base, 0x82A00A88, true),
               ReadableValue(base, 0x82A00C50, false), ReadableValue(base, 0x82A00C58, false));
}

// Logs the GameTime object whose settings pointer lies at `p` when it counts: aligned,
// all its bytes in the region and readable.
bool LogGameTimeAt(uint8_t* base, const uint8_t* b, const uint8_t* e, const uint8_t* p) {
  uint8_t object[kGameTimeBytes];
  const uint8_t* host = p - kSettingsPointerAt;
  if (GuestAddressOf(base, p) % 4 != 0 || p - b < kSettingsPointerAt || e - host < kGameTimeBytes ||
      !CopyFaultTolerant(object, host, sizeof(object))) {
    return false;
  }
  QZ7_LOG_WARN("QZ7_FPSTEST gametime? obj={:08X} vt={:08X} mode(+40)={} +48={} +52={} +56={} +60={} tick(+80)={} "
               "+96={}",
               GuestAddressOf(base, host), qz7::LoadBE32(object), qz7::LoadBE32(object + 40),
               qz7::LoadBE32(object + 48), qz7::LoadBE32(object + 52), qz7::LoadBE32(object + 56),
               qz7::LoadBE32(object + 60), fps_hooks::LoadBEF64(object + 80), fps_hooks::LoadBEF64(object + 96));
  return true;
}

// Each place of the pattern in the used regions of [begin, end), searching on from the
// byte after each, while `found` returns true.
template <typename Found>
void ForEachPlace(uint8_t* base, uint32_t begin, uint64_t end, RegionCut cut, const std::string& pattern,
                  Found&& found) {
  bool more = true;
  WalkReadableRegions(base + begin, base + end, cut, [&](const uint8_t* b, const uint8_t* e) {
    ForEachMatch(b, e, Bytes(pattern), pattern.size(), 1, [&](const uint8_t* p) { return more = found(p); });
    return more;
  });
}

void LogEntriesNaming(uint8_t* base, std::string_view name, uint32_t place) {
  uint8_t pattern[4];
  qz7::StoreBE32(pattern, place);
  WalkReadableRegions(base + kEntriesBegin, base + kEntriesEnd, RegionCut::kClipped,
                      [&](const uint8_t* b, const uint8_t* e) {
                        ForEachMatch(b, e, pattern, sizeof(pattern), 4, [&](const uint8_t* p) {
                          uint8_t entry[kEntryBytes];
                          if (GuestAddressOf(base, p) % 4 != 0 || e - p < kEntryBytes ||
                              !CopyFaultTolerant(entry, p, sizeof(entry))) {
                            return;
                          }
                          QZ7_LOG_WARN("QZ7_FPSTEST name {} entry {:08X} offset={} type={:08X}", name,
                                       GuestAddressOf(base, p), qz7::LoadBE16(entry + 6), qz7::LoadBE32(entry + 8));
                        });
                        return true;
                      });
}

// The name an entry points at: a letter first, up to its zero byte, at most 64 bytes, and
// no further than the end of the region that holds its first byte.
std::optional<std::string> EntryName(uint8_t* base, uint32_t pointer) {
  if (pointer >> 24 != 0x82 && pointer >> 24 != 0x83) return std::nullopt;
  const uint8_t* first = base + pointer;
  std::string name;
  WalkReadableRegions(first, first + kMaxNameBytes, RegionCut::kClipped, [&](const uint8_t* b, const uint8_t* e) {
    if (b != first) return false;
    name.resize(static_cast<size_t>(e - b));
    if (!CopyFaultTolerant(name.data(), b, name.size())) name.clear();
    return false;
  });
  if (name.empty() || name[0] < 'A' || name[0] > 'z') return std::nullopt;
  name.resize(std::min(name.find('\0'), name.size()));
  return name;
}

void LogReferencesTo(uint8_t* base, uint32_t place) {
  uint8_t pattern[4];
  qz7::StoreBE32(pattern, place);
  uint32_t references = 0;
  WalkReadableRegions(base, base + kReferencesEnd, RegionCut::kUnclipped, [&](const uint8_t* b, const uint8_t* e) {
    ForEachMatch(b, e, pattern, sizeof(pattern), 1, [&](const uint8_t* p) {
      uint8_t around[2 * kReferenceSpan];
      if (GuestAddressOf(base, p) % 4 != 0 || p - b < kReferenceSpan || e - p < kReferenceSpan ||
          !CopyFaultTolerant(around, p - kReferenceSpan, sizeof(around))) {
        return true;
      }
      std::string hex;
      for (const uint8_t byte : around) hex += fmt::format("{:02X}", byte);
      QZ7_LOG_WARN("QZ7_FPSTEST   ref at {:08X}: {}", GuestAddressOf(base, p), hex);
      return ++references < kMaxReferences;
    });
    return references < kMaxReferences;
  });
}

}  // namespace

void ProbeGameTime(uint8_t* base) {
  LogConstants(base);
  uint32_t found = 0;
  WalkReadableRegions(base + kObjectsBegin, base + kObjectsEnd, RegionCut::kClipped,
                      [&](const uint8_t* b, const uint8_t* e) {
                        ForEachMatch(b, e, kSettingsPointer, sizeof(kSettingsPointer), 4, [&](const uint8_t* p) {
                          if (LogGameTimeAt(base, b, e, p)) found += 1;
                          return found < kMaxGameTimes;
                        });
                        return found < kMaxGameTimes;
                      });
}

void FieldOffsets(uint8_t* base, std::span<const std::string_view> names) {
  for (const std::string_view name : names) {
    ForEachPlace(base, kNamesBegin, kNamesEnd, RegionCut::kClipped, NamePattern(name), [&](const uint8_t* p) {
      LogEntriesNaming(base, name, GuestAddressOf(base, p));
      return true;
    });
  }
}

void DumpFields(uint8_t* base, uint32_t table, std::string_view label) {
  for (int index = -kTableHalf; index <= kTableHalf; ++index) {
    uint8_t entry[kEntryBytes];
    const uint32_t address = table + static_cast<uint32_t>(index * static_cast<int>(kEntryBytes));
    std::optional<std::string> name;
    if (CopyReadableBytes(entry, base + address, sizeof(entry))) name = EntryName(base, qz7::LoadBE32(entry));
    if (name) {
      QZ7_LOG_WARN("QZ7_FPSTEST field {}[{}] {} offset={} type={:08X}", label, index, *name,
                   qz7::LoadBE32(entry + 4), qz7::LoadBE32(entry + 8));
    } else {
      QZ7_LOG_WARN("QZ7_FPSTEST field {}[{}] (no name)", label, index);
    }
  }
}

void Probe(uint8_t* base) {
  for (const std::string_view name : kProbeNames) {
    std::set<uint32_t> places;
    // Only places below kReferencesEnd are logged; a region across it is still handed whole.
    ForEachPlace(base, 0, kReferencesEnd, RegionCut::kUnclipped, NamePattern(name), [&](const uint8_t* p) {
      places.insert(GuestAddressOf(base, p));
      return places.size() < kMaxPlaces;
    });
    for (const uint32_t place : places) {
      if (place >= kReferencesEnd) break;
      QZ7_LOG_WARN("QZ7_FPSTEST string '{}' at {:08X}", name, place);
      LogReferencesTo(base, place);
    }
  }
  QZ7_LOG_WARN("QZ7_FPSTEST probe done");
}
