// Spawner observation: the entry point of the character features, called with every
// object that reaches the game's two spawn observation points.

#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qol/qol_fixes.h"
#include "soldier_observer/hooks.h"

using soldier_hooks::kLowestGuestAddress;

// These three are written before ObserveSpawner takes SpawnerMutex, so they have to be atomic.
// FrontEndSpawn changes only while one of the switches in ObservationSwitchSet is set; the other
// two are also kept when ausruestung_ladefix alone is on.
std::atomic<bool> FrontEndSpawn{false};
std::atomic<bool> TutorialSpawn{false};
std::atomic<uint32_t> PlayerSpawnCount{0};

namespace {

// The first word of a guest object is its type pointer, and these values are compared with it to
// tell what the object is.
constexpr uint32_t kBotSpawnType = 0x82ACFD28;
constexpr uint32_t kCharacterSpawnType = 0x82A627AC;
constexpr uint32_t kShaderDataType = 0x82A6D300;
constexpr uint32_t kPlayerManagerGlobal = 0x841350DC;
// Lower bound both for the objects ObserveSpawner accepts and for the memory searched for shader
// data.
constexpr uint32_t kSpawnObjectsBegin = 0x40000000;
// Tested before each node is expanded, not at each insertion, so the last node can push the set
// past it: 63 words with arrays of 256 elements add up to 16128 more.
constexpr size_t kMaxVisitedObjects = 20000;

// Template names are compared whole. The player template's name is a prefix of the tutorial one,
// so a prefix test would take the two for each other.
constexpr std::string_view kTutorialTemplate = "Gameplay/Spawners/KT2SoldierSpawnTemplate_Tutorial";
constexpr std::string_view kPlayerTemplate = "Gameplay/Spawners/KT2SoldierSpawnTemplate";
constexpr std::string_view kPartnerTemplate = "OldObjects/Soldiers/Templates/SpawnTemplate_Partner";
constexpr std::string_view kAiSoldierBlueprint = "Characters/Soldiers/AISoldier";
// The order here is the order in the guest array. BuildSlotNames reads one character past each
// view, so the entries must stay string literals, which have a NUL there.
constexpr std::string_view kAiSlotNameTexts[] = {"QZ7SoldierMaskTexture", "Tattoo_Map", "Skin_Diffuse_Map"};

// The fingerprint of a spawn template.
struct SpawnerSnapshot {
  // The fields are raw guest words, so a template counts as changed when a pointer changes, not
  // when the text or data behind the same pointer does. groupType is the exception that looks
  // deeper: it is the first word of the first visual group.
  uint32_t voice;
  uint32_t groupType;
  uint32_t customize;
  uint32_t spawn_template;
  bool operator==(const SpawnerSnapshot&) const = default;
};

// ObserveSpawner holds this from the look swap to its end. The helpers it calls there use the
// state below without locking, and must not lock it again because the mutex is not recursive.
std::mutex SpawnerMutex;
// Guarded by SpawnerMutex.
std::map<GuestAddress, SpawnerSnapshot> SpawnerSnapshots;
// 0 until the array is built, then one array shared by every shader data object. Its address is
// also the mark by which an object already served is recognised.
GuestAddress AiSlotNames = 0;
// For each AI blueprint, the shader data objects that held AiSlotNames after the last search. An
// empty list makes the next call search again.
std::map<GuestAddress, std::vector<GuestAddress>> AiSlotCache;
std::set<GuestAddress> DumpedCustomizes;
bool CustomizationTreesDumped = false;
GuestAddress PlayerTemplate = 0;
GuestAddress PartnerTemplate = 0;
bool IdentitySwapped = false;

// Each thread starts once per process, the first time its switch is found set.
void StartProgressThreads(uint8_t* base) {
  // Each block has its own flag because the switches are independent. The thread's lambda copies
  // base, since the reference captured by the outer one ends with this call.
  if (qz7::EnvPresent(L"QZ7_UNLOCK_MISSIONS")) {
    static std::once_flag started;
    std::call_once(started, [&] { qz7::StartModuleThread("QZ7_UNLOCK_MISSIONS", [base] { UnlockScan(base); }); });
  }
  if (qz7::EnvPresent(L"QZ7_UNLOCK_DUMP")) {
    static std::once_flag started;
    std::call_once(started, [&] { soldier_hooks::StartScanThread("QZ7_UNLOCK", ScanUnlocks, base); });
  }
}

// What can't be read stays 0, so a template that is not there yet still gives a comparable
// snapshot, and the object is handled again once the words appear.
SpawnerSnapshot SnapshotTemplate(uint8_t* base, GuestAddress spawn_template) {
  SpawnerSnapshot snapshot{0, 0, 0, spawn_template};
  if (spawn_template < kLowestGuestAddress) return snapshot;
  if (IsGuestRangeReadable(base, spawn_template, 44)) {
    snapshot.voice = GuestWordAt(base, spawn_template + 36);
    snapshot.customize = GuestWordAt(base, spawn_template + 12);
  }
  // Follows customize + 12 to the group array, its first element and that group's first word. Data
  // filled in later behind unchanged pointers thus still changes the snapshot.
  const std::optional<uint32_t> customize = ReadGuestWord(base, spawn_template + 12);
  if (customize && IsGuestRangeReadable(base, *customize, 16)) {
    const std::optional<uint32_t> first_group = ReadGuestWord(base, GuestWordAt(base, *customize + 12));
    if (first_group) snapshot.groupType = ReadGuestWordOrZero(base, *first_group);
  }
  return snapshot;
}

void LogTemplate(uint8_t* base, GuestAddress spawn_template) {
  const uint32_t customize = ReadGuestWordOrZero(base, spawn_template + 12);
  const uint32_t mask = IsGuestRangeReadable(base, customize, 136) ? GuestWordAt(base, customize + 92) : 0;
  QZ7_LOG_WARN("QZ7_SPAWNER_TPL {:08X} {} customize={:08X} {} mask={} behaviour={} voice={}", spawn_template,
               ReadObjectName(base, spawn_template), customize, ReadObjectName(base, customize),
               ReadObjectName(base, mask), ReadObjectName(base, ReadGuestWordOrZero(base, spawn_template + 20)),
               ReadGuestString(base, ReadGuestWordOrZero(base, spawn_template + 36)));
}

std::string DescribeSlotArray(uint8_t* base, GuestAddress data) {
  const uint32_t slots = ReadGuestWordOrZero(base, data + 100);
  // A game array keeps its count in the word before its first element. The bound leaves room for
  // that step back; the full count is reported although at most 16 names are listed.
  const uint32_t count = slots >= kLowestGuestAddress + 4 ? ReadGuestWordOrZero(base, slots - 4) : 0;
  std::string list;
  for (uint32_t i = 0; i < std::min(count, 16u); ++i) {
    const std::optional<uint32_t> name = ReadGuestWord(base, slots + 4 * i);
    if (!name) break;
    list += fmt::format(" '{}'", ReadGuestString(base, *name));
  }
  return fmt::format("count={}:{}", count, list);
}

void CountPlayerSpawn(uint8_t* base, GuestAddress spawn_template) {
  if (!IsGuestRangeReadable(base, spawn_template, 16)) return;
  const std::string name = ReadObjectName(base, spawn_template);
  if (name.find("FrontEnd") != std::string::npos) return;
  // Set before the count rises, so a thread that sees the new count does not find the flag of the
  // spawn before it. A template without a readable name still counts, as a non-tutorial one.
  TutorialSpawn.exchange(name == kTutorialTemplate);
  PlayerSpawnCount.fetch_add(1);
}

void NoteFrontEnd(uint8_t* base, GuestAddress spawn_template) {
  if (!IsGuestRangeReadable(base, spawn_template, 16)) return;
  const std::string name = ReadObjectName(base, spawn_template);
  // A nameless template says nothing either way, so the previous state stays.
  if (!name.empty()) FrontEndSpawn.exchange(name.find("FrontEnd") != std::string::npos);
}

// ---- Texture slots of the AI soldier's shader ----

struct GuestRange {
  uint32_t begin;
  uint32_t end;
};

// The committed, accessible ranges of guest memory from 0x40000000 to 0xE0000000.
std::vector<GuestRange> ReadableRanges(uint8_t* base) {
  std::vector<GuestRange> ranges;
  WalkReadableRegions(base + kSpawnObjectsBegin, base + 0xE0000000u, RegionCut::kClipped,
                      [&](const uint8_t* begin, const uint8_t* end) {
                        const auto first = static_cast<uint32_t>(begin - base);
                        const auto next = static_cast<uint32_t>(end - base);
                        // Adjoining regions are merged, so an object lying across their border is
                        // measured with its whole room. For example, 0x40000000-0x40010000
                        // followed by 0x40010000-0x40020000 becomes one range.
                        if (!ranges.empty() && ranges.back().end == first) {
                          ranges.back().end = next;
                        } else {
                          ranges.push_back(GuestRange{first, next});
                        }
                        return true;
                      });
  return ranges;
}

// Bytes from the address to the end of its readable range; 0 outside the ranges.
uint64_t RoomAt(const std::vector<GuestRange>& ranges, uint32_t address) {
  // Finds the first range that begins after the address; only the one before it can contain the
  // address, which needs the ranges in ascending order. With a range 0x40000000-0x40010000,
  // address 0x4000FF00 has 256 bytes of room and 0x40010000 has none.
  const auto after = std::upper_bound(ranges.begin(), ranges.end(), address,
                                      [](uint32_t value, const GuestRange& range) { return value < range.begin; });
  if (after == ranges.begin()) return 0;
  const GuestRange& range = *(after - 1);
  return address < range.end ? range.end - address : 0;
}

struct FoundObject {
  GuestAddress address;
  uint32_t depth;
};

struct ShaderDataSearch {
  std::vector<FoundObject> data;
  size_t visited;
};

// Breadth-first over the objects and game arrays the blueprint leads to: the shader
// data objects found, with their depth.
ShaderDataSearch FindShaderData(uint8_t* base, const std::vector<GuestRange>& ranges, GuestAddress blueprint) {
  ShaderDataSearch search{{}, 1};
  if (RoomAt(ranges, blueprint) < 256) return search;
  std::vector<FoundObject> work{{blueprint, 0}};
  std::unordered_set<GuestAddress> visited{blueprint};
  // An object must have 256 accessible bytes, because the loop below reads its words 0 to 63.
  // Guest words are big-endian, so the first byte is the top of the type pointer, 0x82 in the
  // types used here.
  const auto is_object = [&](uint32_t address) {
    return RoomAt(ranges, address) >= 256 && GuestByteAt(base, address) == 0x82;
  };
  // The work list is read front to back while it grows, so each object is reached first by a
  // shortest path and its depth is the smallest one. MaybeAddAiShaderSlots relies on that.
  for (size_t next = 0; next < work.size() && visited.size() < kMaxVisitedObjects; ++next) {
    // A copy, not a reference: visit appends to work, which may move its elements.
    const FoundObject node = work[next];
    const auto visit = [&](uint32_t address) {
      if (visited.insert(address).second) work.push_back(FoundObject{address, node.depth + 1});
    };
    if (GuestWordAt(base, node.address) == kShaderDataType) search.data.push_back(node);
    for (uint32_t k = 1; k < 64; ++k) {
      const uint32_t value = GuestWordAt(base, node.address + 4 * k);
      if (is_object(value)) {
        visit(value);
        continue;
      }
      // Not an object, so the word is tried as a game array. The count word and the first element
      // must both be accessible before the count is read, and a value below 4 would wrap around.
      if (value < 4 || RoomAt(ranges, value - 4) < 8) continue;
      const uint32_t count = GuestWordAt(base, value - 4);
      // Limits the count before trusting it as one, since an ordinary number can look like a
      // pointer. The room for all elements is checked here, so the loop below reads without
      // further tests.
      if (count < 1 || count > 256 || RoomAt(ranges, value) < 4 * uint64_t{count}) continue;
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t element = GuestWordAt(base, value + 4 * i);
        if (is_object(element)) visit(element);
      }
    }
  }
  search.visited = visited.size();
  return search;
}

// The game array of the three slot-name strings, in new guest memory; 0 when the heap
// refuses.
GuestAddress BuildSlotNames(uint8_t* base) {
  std::vector<uint32_t> strings;
  for (const std::string_view name : kAiSlotNameTexts) {
    const GuestAddress text = AllocateGuest(static_cast<uint32_t>(name.size()) + 1);
    // The buffer takes the literal's NUL along: "Tattoo_Map" has 10 characters and needs 11 bytes,
    // the size allocated above.
    const std::string terminated(name.data(), name.size() + 1);  // with the NUL after it
    if (text == 0) return 0;
    const qz7::StoreResult stored = qz7::StoreGuestBytes(base, text, terminated.data(), terminated.size());
    if (!qz7::StoredOrLogged(stored, "slot name", text)) return 0;
    strings.push_back(text);
  }
  return BuildGuestArray(base, strings);
}

// Spares the costly search while every cached object is still readable, still shader data and
// still points to our array. If the game has reloaded or replaced even one of them, the whole
// blueprint is searched again.
bool AiSlotsStillInPlace(uint8_t* base, GuestAddress blueprint) {
  const auto cached = AiSlotCache.find(blueprint);
  if (cached == AiSlotCache.end() || cached->second.empty() || AiSlotNames == 0) return false;
  return std::all_of(cached->second.begin(), cached->second.end(), [&](GuestAddress data) {
    return IsGuestRangeReadable(base, data, 104) && GuestWordAt(base, data) == kShaderDataType &&
           GuestWordAt(base, data + 100) == AiSlotNames;
  });
}

// The AI soldier's shader data objects nearest to its blueprint that have no texture
// slot names get those the partner's custom gear needs.
void MaybeAddAiShaderSlots(uint8_t* base, GuestAddress object) {
  static const bool ai_outfit = qz7::EnvPresent(L"QZ7_AI_ALPHA_OUTFIT");
  const uint32_t blueprint = ReadGuestWordOrZero(base, object + 80);
  if (blueprint == 0 || !ai_outfit || ReadObjectName(base, blueprint) != kAiSoldierBlueprint) return;
  if (AiSlotsStillInPlace(base, blueprint)) return;
  std::vector<GuestAddress>& cached = AiSlotCache[blueprint];
  cached.clear();
  // Stays 0 when the build fails, so a later call tries again; the search below then only logs.
  if (AiSlotNames == 0) AiSlotNames = BuildSlotNames(base);
  const uint64_t start = qz7::TickCount();
  const ShaderDataSearch search = FindShaderData(base, ReadableRanges(base), blueprint);
  // The smallest depth must be known before anything is written, hence two passes. With data at
  // depths 3, 5 and 3, only the two at depth 3 are given slots.
  uint32_t nearest = UINT32_MAX;
  for (const FoundObject& data : search.data) {
    nearest = std::min(nearest, data.depth);
    QZ7_LOG_WARN("QZ7_AI_SLOTS data {:08X} depth={} {}", data.address, data.depth,
                 DescribeSlotArray(base, data.address));
  }
  for (const FoundObject& data : search.data) {
    if (AiSlotNames == 0 || data.depth != nearest) continue;
    const uint32_t slots = GuestWordAt(base, data.address + 100);
    // Only a pointer to an existing array with count 0 is replaced; an unreadable count does not
    // equal 0, so such an object is left alone. The pointer is changed rather than the array,
    // because an empty array has no room for three elements.
    if (slots >= kLowestGuestAddress + 4 && ReadGuestWord(base, slots - 4) == 0u &&
        StoreGuestWord(base, data.address + 100, AiSlotNames)) {
      QZ7_LOG_WARN("QZ7_AI_SLOTS data {:08X} now {}", data.address, DescribeSlotArray(base, data.address));
    }
    // Tested apart from the store, so objects that already carried the array from an earlier pass
    // enter the cache too.
    if (GuestWordAt(base, data.address + 100) == AiSlotNames) cached.push_back(data.address);
  }
  QZ7_LOG_WARN("QZ7_AI_SLOTS ai blueprint {:08X}: {} data, {} objects visited, {} ms", blueprint, search.data.size(),
               search.visited, qz7::TickCount() - start);
}

// ---- Customisation dumps (QZ7_SKIN_DUMP) ----

void DumpVisualGroups(uint8_t* base, GuestAddress customize) {
  // Read without a test: DumpSkin has already found 136 bytes of the customize data readable.
  const uint32_t groups = GuestWordAt(base, customize + 12);
  if (groups < kLowestGuestAddress + 4) return;
  const std::optional<uint32_t> count = ReadGuestWord(base, groups - 4);
  if (!count) return;
  QZ7_LOG_WARN("QZ7_DUMP {} array {:08X} count={}", "visualgroups", groups, *count);
  for (uint32_t g = 0; g < std::min(*count, 16u); ++g) {
    const std::optional<uint32_t> group = ReadGuestWord(base, groups + 4 * g);
    if (!group) break;
    DumpObject(base, "visualgroups", *group, 16);
    // Words 2 to 7 of a group are tried as arrays. One is accepted only with a count of 1 to 63
    // and a first element that has a readable name, which keeps plain numbers out of the dump.
    for (uint32_t k = 2; k <= 7; ++k) {
      const uint32_t inner = ReadGuestWordOrZero(base, *group + 4 * k);
      if (inner < kLowestGuestAddress + 4) continue;
      const uint32_t inner_count = ReadGuestWordOrZero(base, inner - 4);
      const std::optional<uint32_t> first = ReadGuestWord(base, inner);
      if (inner_count < 1 || inner_count > 63 || !first || ReadObjectName(base, *first).empty()) continue;
      for (uint32_t i = 0; i < std::min(inner_count, 16u); ++i) {
        const std::optional<uint32_t> element = ReadGuestWord(base, inner + 4 * i);
        if (!element) break;
        DumpObject(base, "  inner", *element, 12);
      }
    }
  }
}

void DumpCustomizationAsset(uint8_t* base) {
  // Walks global, +16, +96 and +212 to the customization asset. Early in a session a link may
  // still be empty, so each step is checked.
  const uint32_t root = ReadGuestWordOrZero(base, kPlayerManagerGlobal);
  const std::optional<uint32_t> second = ReadGuestWord(base, root + 16);
  if (!second) return;
  const uint32_t third = ReadGuestWordOrZero(base, *second + 96);
  const uint32_t asset = third != 0 ? ReadGuestWordOrZero(base, third + 212) : 0;
  DumpObject(base, "customization_asset", asset, 27);
  // The flag is set only once the asset is readable, so a call made too early does not use up the
  // single tree dump. Both trees share one visited set and therefore its limit.
  if (!CustomizationTreesDumped && IsGuestRangeReadable(base, asset + 104, 4)) {
    CustomizationTreesDumped = true;
    std::set<GuestAddress> visited;
    DumpTree(base, "outfits", GuestWordAt(base, asset + 104), 3, visited);
    DumpTree(base, "tattoos", ReadGuestWordOrZero(base, asset + 92), 3, visited);
  }
  if (const std::optional<uint32_t> skin = ReadGuestWord(base, asset + 84)) DumpObject(base, "alpha_skin", *skin, 24);
  if (const std::optional<uint32_t> skin = ReadGuestWord(base, asset + 88)) DumpObject(base, "bravo_skin", *skin, 24);
}

void DumpSkin(uint8_t* base, GuestAddress spawn_template) {
  const uint32_t customize = GuestWordAt(base, spawn_template + 12);
  // The address is recorded before the readability test, so each customize data gets one attempt,
  // even if it was unreadable then. The template itself must have been tested by the caller.
  if (!DumpedCustomizes.insert(customize).second || !IsGuestRangeReadable(base, customize, 136)) return;
  DumpObject(base, "customize", customize, 34);
  DumpVisualGroups(base, customize);
  DumpCustomizationAsset(base);
}

// Once per process the player's and the partner's templates exchange their customize
// data and voices (QZ7_ROLE_SWAP).
void MaybeSwapIdentity(uint8_t* base, GuestAddress spawn_template) {
  static const bool role_swap = qz7::EnvPresent(L"QZ7_ROLE_SWAP");
  if (!role_swap || IdentitySwapped) return;
  const std::string name = ReadObjectName(base, spawn_template);
  // The two templates arrive in separate calls, so their addresses are kept until both are known.
  // A later template of the same name replaces the remembered address.
  if (name == kPartnerTemplate) PartnerTemplate = spawn_template;
  if (name == kPlayerTemplate) PlayerTemplate = spawn_template;
  if (PlayerTemplate == 0 || PartnerTemplate == 0) return;
  // All four words read and writable first, so the exchange is whole or not made.
  constexpr uint32_t kIdentityWords[] = {12, 36};
  uint32_t player[2];
  uint32_t partner[2];
  for (uint32_t i = 0; i < 2; ++i) {
    const std::optional<uint32_t> player_word = ReadGuestWord(base, PlayerTemplate + kIdentityWords[i]);
    const std::optional<uint32_t> partner_word = ReadGuestWord(base, PartnerTemplate + kIdentityWords[i]);
    if (!player_word || !partner_word || !IsGuestRangeWritable(base, PlayerTemplate + kIdentityWords[i], 4) ||
        !IsGuestRangeWritable(base, PartnerTemplate + kIdentityWords[i], 4)) {
      return;
    }
    player[i] = *player_word;
    partner[i] = *partner_word;
  }
  // The values come from the copies read above, so an earlier store can't spoil a later one. If
  // the player has customize A and the partner B, the player gets B and the partner A; the voices
  // at offset 36 follow the same way.
  const GuestWriteRecord::Write exchange[] = {{PlayerTemplate + kIdentityWords[0], partner[0]},
                                              {PartnerTemplate + kIdentityWords[0], player[0]},
                                              {PlayerTemplate + kIdentityWords[1], partner[1]},
                                              {PartnerTemplate + kIdentityWords[1], player[1]}};
  GuestWriteRecord stored;
  // A word that went since the test: nothing is exchanged.
  if (!qz7::StoredOrLogged(stored.StoreAll(base, exchange), "identity exchange", PlayerTemplate)) return;
  // Set only after a complete exchange, so every earlier return leaves the swap open for a later
  // call. Once set, it prevents a second exchange, which would undo the first.
  IdentitySwapped = true;
  QZ7_LOG_WARN("QZ7_ROLE_SWAP identity swapped: player template {:08X} <-> partner template {:08X}", PlayerTemplate,
               PartnerTemplate);
  LogTemplate(base, PlayerTemplate);
  LogTemplate(base, PartnerTemplate);
}

// Read once per process. QZ7_SKIN_DUMP and QZ7_AI_ALPHA_OUTFIT are not in this list, so they take
// effect only together with one of these three.
bool ObservationSwitchSet() {
  static const bool set =
      qz7::EnvPresent(L"QZ7_SOLDIER_TRACE") || qz7::EnvPresent(L"QZ7_LOOK_SWAP") || qz7::EnvPresent(L"QZ7_ROLE_SWAP");
  return set;
}

}  // namespace

void ObserveSpawner(GuestAddress object, uint32_t caller, uint8_t* base) {
  static const bool skin_dump = qz7::EnvPresent(L"QZ7_SKIN_DUMP");
  // Comes before every filter, so the threads start with whatever object arrives first, even one
  // that is not observed further.
  StartProgressThreads(base);
  const bool observe = ObservationSwitchSet();
  // With no observation switch set, the function goes on only for ausruestung_ladefix, which needs
  // the player spawn count but nothing after it.
  if (object < kSpawnObjectsBegin || (!observe && Qz7Qol().ausruestung_ladefix == 0)) return;
  const std::optional<uint32_t> type = ReadGuestWord(base, object);
  if (!type || (*type != kBotSpawnType && *type != kCharacterSpawnType)) return;
  const bool character = *type == kCharacterSpawnType;
  const uint32_t player_type = ReadGuestWordOrZero(base, object + 384);
  // The word is read again as an optional because player_type turns an unreadable word into 0,
  // which would pass for a player. Counting comes before the snapshot test, so repeated
  // observations of one object count too.
  if (character && ReadGuestWord(base, object + 384) == 0u) {
    CountPlayerSpawn(base, ReadGuestWordOrZero(base, object + 396));
  }
  if (!observe) return;

  const uint32_t spawn_template = ReadGuestWordOrZero(base, object + 396);
  NoteFrontEnd(base, spawn_template);
  std::lock_guard lock(SpawnerMutex);
  const bool template_readable = IsGuestRangeReadable(base, spawn_template, 44);
  // Done before the snapshot test, even for a known object, because the mode can change while the
  // template's words stay the same.
  if (template_readable) MaybeSwapLook(base, spawn_template, ReadObjectName(base, spawn_template));
  const auto known = SpawnerSnapshots.find(object);
  // An unchanged object ends here, which keeps the log lines, the shader data search and the dumps
  // to new or altered ones.
  if (known != SpawnerSnapshots.end() && known->second == SnapshotTemplate(base, spawn_template)) return;

  QZ7_LOG_WARN("QZ7_SPAWNER data={:08X} kind={} player_type={} blueprint={} caller={:08X}", object,
               character ? "character" : "bot", player_type,
               ReadObjectName(base, ReadGuestWordOrZero(base, object + 80)), caller);
  MaybeAddAiShaderSlots(base, object);
  if (template_readable) {
    LogTemplate(base, spawn_template);
    if (skin_dump) DumpSkin(base, spawn_template);
    MaybeSwapIdentity(base, spawn_template);
  }
  // Taken anew rather than reused from the test above, because MaybeSwapIdentity may just have
  // changed the customize and voice words. With the old values stored, the next call would take
  // our own change for a new template.
  SpawnerSnapshots[object] = SnapshotTemplate(base, spawn_template);
}

// A spawner's table method that only returns a fixed address (r3 the spawner).
QZ7_HOOK(83F33C50);
void sub_83F33C50(PPCContext& ctx, uint8_t* base) {
  // The observer runs before the game's function because that puts its result in r3, where the
  // spawner is now. lr still holds the guest return address, logged as the caller.
  qz7::GuardHookWork(__func__, [&] { ObserveSpawner(ctx.r3.u32, static_cast<uint32_t>(ctx.lr), base); });
  __imp__sub_83F33C50(ctx, base);
}

// A spawner's table method that only returns a fixed address (r3 the spawner).
QZ7_HOOK(84005168);
void sub_84005168(PPCContext& ctx, uint8_t* base) {
  // Same order as in the other hook. Both share SpawnerSnapshots, so an object already handled
  // there is not reported again here unless its template changed.
  qz7::GuardHookWork(__func__, [&] { ObserveSpawner(ctx.r3.u32, static_cast<uint32_t>(ctx.lr), base); });
  __imp__sub_84005168(ctx, base);
}
