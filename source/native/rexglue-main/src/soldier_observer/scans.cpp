// Read-only scans of guest memory: the unlock assets, and the character asset paths with
// the part pairs and their owners. They only read guest memory and write the log.

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "soldier_observer/hooks.h"

namespace {

// Two delayed scans walk the readable guest memory once and log the objects they recognise by the
// type word at their start. Both go through ForEachGuestChunk, which passes on copied chunks with
// their guest addresses; candidates are first collected from the copies and then read again in
// live memory, with readability checks, when they are reported. The unlock scan lists named unlock
// assets, while the character scan ties path strings to the objects that name them and part pairs
// to the unlocks that hold them. Each scan runs on its own thread and keeps its results in local
// variables.
constexpr uint32_t kUnlockAssetType = 0x82A7C0CC;
constexpr uint32_t kCharacterPartPairType = 0x82A7B8D8;
// The hit, pair and unlock limits only stop the collecting: the walk goes on to the end and
// further matches are dropped, so a logged count equal to its limit may be short.
constexpr size_t kMaxUnlockHits = 8192;
constexpr size_t kMaxPairs = 4096;
constexpr size_t kMaxUnlockAssets = 16384;
// Tested at the start of a chunk, so the chunk that crosses this number still adds all its strings
// before the walk ends.
constexpr size_t kEnoughPathStrings = 2048;
constexpr size_t kStretchReach = 512;

struct UnlockType {
  uint32_t word;
  const char* name;
};
// The UnlockAsset word here is the same value as kUnlockAssetType, which the character scan uses
// alone; the two must stay equal.
constexpr UnlockType kUnlockTypes[] = {
    {0x82A7C0C4, "UnlockAssetBase"},   {0x82A7C0CC, "UnlockAsset"},
    {0x82A7C0D4, "RandomUnlockAsset"}, {0x82A7C0DC, "SoldierWeaponUnlockAsset"},
    {0x82A7C0E4, "ValueUnlockAsset"},  {0x82A9F244, "UnlockableSoldierAbilityAsset"},
};

// The first letter is left out so that a capital or a small one matches; the stretch search later
// takes it in again from the text before the marker.
constexpr std::string_view kCharacterPathMarkers[] = {"haracters/Primary/", "haracters/primary/", "haracters/Outfits/",
                                                      "haracters/outfits/"};

struct UnlockHit {
  GuestAddress address;
  const char* type;
};

struct PathString {
  GuestAddress address;
  std::string text;
};

const char* UnlockTypeName(uint32_t word) {
  for (const UnlockType& type : kUnlockTypes) {
    if (type.word == word) return type.name;
  }
  return nullptr;
}

// Calls `visit` with each 4-byte-aligned word of the regions whose address plus `tail`
// stays within its region, read from a copy.
template <typename Visit>
void ForEachRegionWord(uint8_t* base, uint32_t tail, Visit&& visit) {
  soldier_hooks::ForEachGuestChunk(base, tail, [&](const uint8_t* copy, size_t chunk, size_t copied,
                                                   GuestAddress address) {
    // Only words that start in the chunk itself are visited, so the overlap bytes are not reported
    // twice. With a tail of 64 and chunk and copied both 0x1000, the last word visited is at
    // 0xFC0.
    for (size_t word = 0; word < chunk && word + tail <= copied; word += 4) {
      visit(address + static_cast<uint32_t>(word), qz7::LoadBE32(copy + word));
    }
    return true;
  });
}

std::vector<UnlockHit> FindUnlockHits(uint8_t* base) {
  std::vector<UnlockHit> hits;
  // The tail of 64 matches what ReportUnlock reads: its last word starts at offset 60.
  ForEachRegionWord(base, 64, [&](GuestAddress address, uint32_t word) {
    const char* type = hits.size() < kMaxUnlockHits ? UnlockTypeName(word) : nullptr;
    if (type != nullptr) hits.push_back(UnlockHit{address, type});
  });
  return hits;
}

void ReportUnlock(uint8_t* base, const UnlockHit& hit) {
  // The hit was found in a copy, so the live range is tested again before the unguarded word reads
  // below.
  if (!IsGuestRangeReadable(base, hit.address, 64)) return;
  const std::string name = ReadGuestString(base, GuestWordAt(base, hit.address + 8));
  // A matching word may be plain data rather than an object; one without a name string is dropped
  // here.
  if (name.empty()) return;
  std::string dump;
  for (uint32_t offset = 12; offset <= 60; offset += 4) {
    dump += fmt::format(" +{:X}={:08X}", offset, GuestWordAt(base, hit.address + offset));
  }
  QZ7_LOG_WARN("QZ7_UNLOCK {:08X} {} '{}' cond={} value={} auto={} hidden={}{}", hit.address, hit.type, name,
               GuestWordAt(base, hit.address + 20), GuestWordAt(base, hit.address + 12),
               GuestByteAt(base, hit.address + 40), GuestByteAt(base, hit.address + 41), dump);
}

// Every stretch of printable bytes around an occurrence of a character path marker, found
// in copies of the regions; a stretch reaches at most kStretchReach bytes beyond the
// chunk that holds its marker.
std::vector<PathString> FindCharacterPaths(uint8_t* base) {
  std::vector<PathString> strings;
  std::string before;  // the end of the previous chunk of the same region
  GuestAddress next_chunk = 0;
  soldier_hooks::ForEachGuestChunk(base, kStretchReach, [&](const uint8_t* copy, size_t chunk, size_t copied,
                                                            GuestAddress address) {
    if (strings.size() >= kEnoughPathStrings) return false;
    // Text is carried over only when this chunk starts exactly where the last one ended; after a
    // gap the old bytes would join unrelated strings.
    if (address != next_chunk) before.clear();
    const std::string text = before + std::string(reinterpret_cast<const char*>(copy), copied);
    const std::string_view view(text);
    // Index 0 of the text is the first carried byte. With 512 carried bytes and a chunk at
    // 0x40010000, the text starts at 0x4000FE00 and a stretch at index 500 gets address
    // 0x4000FFF4.
    const GuestAddress text_address = address - static_cast<uint32_t>(before.size());
    const auto printable = [&](size_t at) { return view[at] >= 32 && view[at] <= 126; };
    for (const std::string_view marker : kCharacterPathMarkers) {
      // Markers that start in the carried bytes belonged to the previous chunk, and those that
      // start in the overlap belong to the next one, so each occurrence is taken once even across
      // a chunk border.
      for (size_t hit = view.find(marker, before.size()); hit != std::string_view::npos && hit < before.size() + chunk;
           hit = view.find(marker, hit + 1)) {
        size_t first = hit;
        while (first > 0 && printable(first - 1)) --first;
        size_t last = hit;
        while (last < view.size() && printable(last)) ++last;
        strings.push_back(
            PathString{text_address + static_cast<uint32_t>(first), std::string(view.substr(first, last - first))});
      }
    }
    // Taken from the end of the chunk proper, not of the overlap, because the next chunk starts
    // right after it. A chunk shorter than 512 bytes is carried whole.
    before = std::string(reinterpret_cast<const char*>(copy) + chunk - std::min<size_t>(chunk, kStretchReach),
                         std::min<size_t>(chunk, kStretchReach));
    next_chunk = address + static_cast<uint32_t>(chunk);
    return true;
  });
  return strings;
}

// The object whose name pointer is the string's address, searched up to 1 KiB before it.
GuestAddress ObjectNaming(uint8_t* base, GuestAddress string) {
  for (GuestAddress candidate = (string & ~3u) - 4; candidate > 0x40000000u && candidate + 1024 > string;
       candidate -= 4) {
    if (IsGuestRangeReadable(base, candidate, 12) && GuestWordAt(base, candidate + 8) == string) return candidate;
  }
  return 0;
}

// Each unlock holds at +44 a pointer to an array whose length is in the word just before its first
// element. The result is one piece of text, empty when no unlock lists the pair.
std::string OwnersOf(uint8_t* base, GuestAddress pair, const std::vector<GuestAddress>& unlocks) {
  std::string owners;
  for (const GuestAddress unlock : unlocks) {
    const uint32_t list = ReadGuestWordOrZero(base, unlock + 44);
    // Keeps list - 4 from falling below the lowest guest address, which also drops a null list.
    if (list < soldier_hooks::kLowestGuestAddress + 4) continue;
    const std::optional<uint32_t> count = ReadGuestWord(base, list - 4);
    if (!count) continue;
    // At most eight elements are read, so a wild count such as 0x10000 costs no more than a count
    // of 8.
    for (uint32_t i = 0; i < *count && i <= 7; ++i) {
      if (ReadGuestWord(base, list + 4 * i) == pair) {
        owners += fmt::format(" {:08X}({})", unlock, ReadObjectName(base, unlock));
      }
    }
  }
  return owners;
}

void ReportCharacterParts(uint8_t* base) {
  std::vector<GuestAddress> pairs;
  std::vector<GuestAddress> unlocks;
  // The tail of 48 covers the unlock's list pointer at +44, the furthest field read from either
  // kind of object.
  ForEachRegionWord(base, 48, [&](GuestAddress address, uint32_t word) {
    if (word == kCharacterPartPairType && pairs.size() < kMaxPairs) pairs.push_back(address);
    if (word == kUnlockAssetType && unlocks.size() < kMaxUnlockAssets) unlocks.push_back(address);
  });
  QZ7_LOG_WARN("QZ7_PARTS scan: {} pairs, {} unlocks", pairs.size(), unlocks.size());

  std::set<std::string> reported;
  for (const PathString& string : FindCharacterPaths(base)) {
    const GuestAddress object = ObjectNaming(base, string.address);
    // Several strings or markers can lead to the same object; the set lets only the first of them
    // be logged.
    if (object == 0 || !reported.insert(fmt::format("{:08X}", object)).second) continue;
    QZ7_LOG_WARN("QZ7_PARTS asset {:08X} vt={:08X} {}", object, GuestWordAt(base, object), string.text);
  }

  for (const GuestAddress pair : pairs) {
    const uint32_t mesh = ReadGuestWordOrZero(base, pair + 12);
    const std::string mesh_name = ReadObjectName(base, mesh);
    // Drops the other pairs before OwnersOf, which goes through every collected unlock for each
    // pair: at both limits that would be 4096 * 16384, about 67 million list lookups.
    if (mesh_name.size() < 9 || mesh_name.find("haracters") == std::string::npos) continue;
    const uint32_t skin = ReadGuestWordOrZero(base, pair + 16);
    QZ7_LOG_WARN("QZ7_PARTS pair {:08X} mesh={:08X}({}) skin={:08X}({}) owners:{}", pair, mesh, mesh_name, skin,
                 ReadObjectName(base, skin), OwnersOf(base, pair, unlocks));
  }
}

}  // namespace

namespace soldier_hooks {

void ForEachGuestChunk(
    uint8_t* base, size_t overlap,
    const std::function<bool(const uint8_t* copy, size_t chunk, size_t copied, GuestAddress address)>& visit) {
  // Carries the visitor's answer out of the inner walk: a false ends the chunks of this region and
  // then the regions too.
  bool more = true;
  WalkReadableRegions(base + 0x40000000u, base + 0x80000000u, RegionCut::kUnclipped,
                      [&](const uint8_t* begin, const uint8_t* end) {
                        ForEachCopiedChunk(begin, end, overlap,
                                           [&](const uint8_t* copy, size_t chunk, size_t copied, const uint8_t* host) {
                                             // Guest addresses are offsets from base, so
                                             // subtracting it turns the host pointer back into
                                             // one.
                                             more = visit(copy, chunk, copied, static_cast<GuestAddress>(host - base));
                                             return more;
                                           });
                        return more;
                      });
}

void StartScanThread(const char* name, uint32_t (*scan)(void*), uint8_t* base) {
  // The scan receives a heap cell holding base and must free it, as both scans below do through
  // unique_ptr. The cell is made on the new thread, from values captured by copy.
  qz7::StartModuleThread(name, [scan, base] { scan(new uint8_t*(base)); });
}

}  // namespace soldier_hooks

uint32_t ScanUnlocks(void* start) {
  const std::unique_ptr<uint8_t*> owned(static_cast<uint8_t**>(start));
  uint8_t* base = *owned;
  // The single pass starts 30 seconds after the thread does; an asset that is loaded later is not
  // reported.
  qz7::SleepMilliseconds(30000);
  const std::vector<UnlockHit> hits = FindUnlockHits(base);
  QZ7_LOG_WARN("QZ7_UNLOCK scan: {} unlock assets", hits.size());
  for (const UnlockHit& hit : hits) ReportUnlock(base, hit);
  return 0;
}

uint32_t ScanCharacterParts(void* start) {
  const std::unique_ptr<uint8_t*> owned(static_cast<uint8_t**>(start));
  uint8_t* base = *owned;
  // Waits 60 seconds, twice as long as ScanUnlocks, before its own single pass.
  qz7::SleepMilliseconds(60000);
  ReportCharacterParts(base);
  return 0;
}
