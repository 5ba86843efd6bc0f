// Scavenge visuals and AI sockets: in Bravo mode the mission looks of the scavenge
// customize data follow the swapped roles, and the look state of the customize-data
// applies is published for the other hooks.

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "soldier_observer/hooks.h"

using soldier_hooks::BravoModeOn;
using soldier_hooks::kLowestGuestAddress;

std::atomic<bool> ScavengeCustomizeActive{false};
std::atomic<bool> ScavengeLevel{false};
std::atomic<bool> ScavengeMaskVariant{false};
std::atomic<uint32_t> LookGeneration{0};

namespace {

// This thread's ScavengeScope as soldier << 32 | inside.
const qz7::ThreadWord scavenge_scope;

// Read once at load: the AI socket hook tests it before anything else.
const bool look_swap_on = qz7::EnvPresent(L"QZ7_LOOK_SWAP");

constexpr uint32_t kMissionCustomizeTag = 0x0C487271;
constexpr uint32_t kSocketComponentType = 0x82A588C0;
constexpr uint32_t kSocketObjectType = 0x82A6D338;
constexpr uint32_t kMeshAssetType = 0x82A23CB4;
constexpr uint32_t kNoFace = 0xFFFFFFFF;
constexpr uint32_t kCustomizeApplyBodyReturn = 0x8313E6B0;
constexpr uint32_t kCloneBytes = 100;  // a socket object from 16 bytes before it

constexpr std::string_view kScavengeCustomizeNames[] = {"Gameplay/Spawners/KT2_Scavenge_CustomizeData",
                                                        "Gameplay/Spawners/KT2_Scavenge_Mask_CustomizeData",
                                                        "Gameplay/Spawners/KT2_Scavenge_Partner_CustomizeData",
                                                        "Gameplay/Spawners/KT2_Scavenge_Mask_Partner_CustomizeData"};
constexpr std::string_view kPlayerCustomizeName = "Gameplay/Spawners/KT2PlayerCustomizeData";
constexpr std::string_view kPartnerCustomizeName = "Gameplay/Spawners/PartnerCustomizeAIData";
constexpr std::string_view kScavengeMaskMarker = "KT2_Scavenge_Mask_";
constexpr std::string_view kAiSocketListName = "Characters/Soldiers/Customizations/AISocketList";
constexpr std::string_view kAlphaBaseMesh = "qz7_assets/characters/primary/alpha/alpha_Mesh";

struct AssetPair {
  std::string_view alpha;
  std::string_view bravo;
};
constexpr AssetPair kScavengeSwapPairs[] = {
    {"Gameplay/Spawners/Alpha_druglabUnlockAsset", "Gameplay/Spawners/Bravo_druglabUnlockAsset"},
    {"Gameplay/Spawners/Alpha_druglab_harnessUnlockAsset", "Gameplay/Spawners/Bravo_druglab_harnessUnlockAsset"}};

struct MeshAlias {
  std::string_view source;
  std::string_view alias;
};
constexpr MeshAlias kSocketAliases[] = {{"qz7_assets/characters/primary/bravo_druglab/bravo_druglab_Mesh",
                                         "qz7_assets/characters/primary/alpha_druglab/alpha_druglab_Mesh"},
                                        {"qz7_assets/characters/primary/bravo_druglab/bravo_druglab_harness_Mesh",
                                         "qz7_assets/characters/primary/alpha_druglab/alpha_druglab_harness_Mesh"}};

std::mutex ScavengeSwapMutex;
// Per scavenge data, the write of its group list word (+12).
std::map<GuestAddress, GuestWriteRecord> ScavengeSwapRecords;  // guarded by ScavengeSwapMutex

std::mutex ScavengeSocketMutex;
std::map<std::string, GuestAddress, std::less<>> ScavengeMeshCache;  // guarded by ScavengeSocketMutex

bool IsScavengeCustomizeName(std::string_view name) {
  return std::find(std::begin(kScavengeCustomizeNames), std::end(kScavengeCustomizeNames), name) !=
         std::end(kScavengeCustomizeNames);
}

// The groups of scavenge data with each Alpha mission asset and its Bravo twin exchanged.
std::optional<std::vector<std::vector<uint32_t>>> SwappedScavengeGroups(uint8_t* base,
                                                                        const std::vector<uint32_t>& groups) {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (const AssetPair& pair : kScavengeSwapPairs) {
    const GuestAddress alpha = FindFirstAssetByName(base, pair.alpha);
    if (alpha == 0) return std::nullopt;
    const GuestAddress bravo = FindFirstAssetByName(base, pair.bravo);
    if (bravo == 0) return std::nullopt;
    pairs.emplace_back(alpha, bravo);
  }
  std::vector<std::vector<uint32_t>> swapped;
  for (const uint32_t group : groups) {
    std::optional<std::vector<uint32_t>> assets = ReadGuestArray(base, group, 8);
    if (!assets) return std::nullopt;
    for (uint32_t& asset : *assets) {
      for (const auto& [alpha, bravo] : pairs) {
        if (asset == alpha) {
          asset = bravo;
          break;
        }
        if (asset == bravo) {
          asset = alpha;
          break;
        }
      }
    }
    swapped.push_back(std::move(*assets));
  }
  return swapped;
}

// The swap of one scavenge customize data in Bravo mode, or its undo outside it. Only
// the data's group list word changes; the game's arrays are never written.
void SwapScavengeVisuals(uint8_t* base, GuestAddress data, std::string_view source) {
  std::lock_guard lock(ScavengeSwapMutex);
  const uint32_t list = GuestWordAt(base, data + 12);
  const auto record = ScavengeSwapRecords.find(data);
  const bool swapped_in_place =
      record != ScavengeSwapRecords.end() && !record->second.empty() && record->second.Intact(base);
  if (!BravoModeOn()) {
    if (record == ScavengeSwapRecords.end()) return;
    if (swapped_in_place && record->second.Undo(base) == 1) {
      QZ7_LOG_WARN("QZ7_SCAVENGE_LOOK source={} data={:08X} swap undone (Bravo mode off)", source, data);
    }
    ScavengeSwapRecords.erase(record);
    return;
  }
  if (list < kLowestGuestAddress + 4 || swapped_in_place) return;
  const std::optional<std::vector<uint32_t>> groups = ReadGuestArray(base, list, 8);
  if (!groups) return;
  const std::optional<std::vector<std::vector<uint32_t>>> swapped = SwappedScavengeGroups(base, *groups);
  if (!swapped) return;
  std::vector<uint32_t> new_groups;
  for (const std::vector<uint32_t>& group : *swapped) {
    const GuestAddress array = BuildGuestArray(base, group);
    if (array == 0) return;
    new_groups.push_back(array);
  }
  const GuestAddress new_list = BuildGuestArray(base, new_groups);
  if (new_list == 0 || !ScavengeSwapRecords[data].Store(base, data + 12, new_list)) return;
  QZ7_LOG_WARN("QZ7_SCAVENGE_LOOK source={} data={:08X} groups={} mission meshes swapped; story flags kept", source,
               data, new_groups.size());
}

// What the mission customize hook found before the game's apply.
struct MissionCustomize {
  bool scavenge = false;
  bool player_or_partner = false;
  bool mask = false;
};

std::optional<MissionCustomize> PrepareMissionCustomize(uint8_t* base, GuestAddress entity, GuestAddress argument) {
  if (!IsGuestRangeReadable(base, entity, 20) || !IsGuestRangeReadable(base, argument, 8) ||
      GuestWordAt(base, argument + 4) != kMissionCustomizeTag) {
    return std::nullopt;
  }
  const uint32_t component = GuestWordAt(base, entity + 16);
  const uint32_t data = IsGuestRangeReadable(base, component, 20) ? GuestWordAt(base, component + 16) : 0;
  const std::string source = data != 0 ? ReadObjectName(base, data) : std::string();
  QZ7_LOG_WARN("QZ7_MISSION_CUSTOMIZE entity={:08X} data={:08X} source={}", entity, data, source);
  MissionCustomize apply;
  apply.scavenge = IsScavengeCustomizeName(source);
  if (apply.scavenge && look_swap_on && IsGuestRangeReadable(base, data, 16)) {
    SwapScavengeVisuals(base, data, source);
  }
  apply.mask = source.find(kScavengeMaskMarker) != std::string::npos;
  apply.player_or_partner = !apply.scavenge && (source == kPlayerCustomizeName || source == kPartnerCustomizeName);
  return apply;
}

void PublishMissionCustomize(const MissionCustomize& apply) {
  if (!apply.scavenge && !apply.player_or_partner) return;
  if (apply.player_or_partner) ScavengeLevel.exchange(false);
  ScavengeMaskVariant.exchange(apply.mask);
  ScavengeCustomizeActive.exchange(apply.scavenge);
  LookGeneration.fetch_add(1);
}

// The GUID of a mesh asset: the four words before it; false unless it is a loaded mesh
// asset with a GUID that is not all zero.
bool ReadAssetGuid(uint8_t* base, GuestAddress asset, uint32_t (&guid)[4]) {
  if (asset < kLowestGuestAddress + 16 || !IsGuestRangeReadable(base, asset - 16, 24)) return false;
  if (GuestWordAt(base, asset) != kMeshAssetType || (GuestByteAt(base, asset + 4) & 1) == 0) return false;
  bool any = false;
  for (uint32_t i = 0; i < 4; ++i) {
    guid[i] = GuestWordAt(base, asset - 16 + 4 * i);
    any = any || guid[i] != 0;
  }
  return any;
}

// The asset of that name, re-validated by its name before the cached address is used.
// Called with ScavengeSocketMutex held.
GuestAddress FindCachedAssetByName(uint8_t* base, std::string_view name) {
  auto slot = ScavengeMeshCache.find(name);
  if (slot == ScavengeMeshCache.end()) slot = ScavengeMeshCache.emplace(std::string(name), 0).first;
  if (slot->second >= kLowestGuestAddress - 8 && slot->second <= 0xFFFFFFF3u &&
      ReadObjectName(base, slot->second) == name) {
    return slot->second;
  }
  slot->second = FindFirstAssetByName(base, name);
  return slot->second;
}

struct SocketList {
  GuestAddress list;
  std::vector<uint32_t> entries;
};

// The AI socket list of a socket component, when every link of it is sound.
std::optional<SocketList> FindAiSocketList(uint8_t* base, GuestAddress component) {
  if (!IsGuestRangeReadable(base, component, 8) || GuestWordAt(base, component) != kSocketComponentType) {
    return std::nullopt;
  }
  const uint32_t owner = GuestWordAt(base, component + 4);
  if (!IsGuestRangeReadable(base, owner, 100)) return std::nullopt;
  const uint32_t list = GuestWordAt(base, owner + 0x60);
  if (list < kLowestGuestAddress || list > 0xFFFFFFF3u || ReadObjectName(base, list) != kAiSocketListName ||
      !IsGuestRangeReadable(base, list, 24)) {
    return std::nullopt;
  }
  std::optional<std::vector<uint32_t>> entries = ReadGuestArray(base, GuestWordAt(base, list + 20), 16);
  if (!entries) return std::nullopt;
  return SocketList{list, std::move(*entries)};
}

// The socket objects of an entry, at most `max`.
std::optional<std::vector<uint32_t>> SocketObjects(uint8_t* base, GuestAddress entry, uint32_t max) {
  if (!IsGuestRangeReadable(base, entry, 172)) return std::nullopt;
  return ReadGuestArray(base, GuestWordAt(base, entry + 0xA8), max);
}

bool IsSocketObject(uint8_t* base, GuestAddress object) {
  return IsGuestRangeReadable(base, object, 84) && GuestWordAt(base, object) == kSocketObjectType;
}

bool SocketServesMesh(uint8_t* base, GuestAddress object, const uint32_t (&guid)[4]) {
  for (uint32_t i = 0; i < 4; ++i) {
    if (GuestWordAt(base, object + 48 + 4 * i) != guid[i]) return false;
  }
  return true;
}

// The face value of the socket objects that serve Alpha's base mesh (the last one wins).
uint32_t AlphaBaseFace(uint8_t* base, const SocketList& sockets) {
  uint32_t face = kNoFace;
  uint32_t guid[4];
  if (!ReadAssetGuid(base, FindCachedAssetByName(base, kAlphaBaseMesh), guid)) return face;
  for (const uint32_t entry : sockets.entries) {
    for (const uint32_t object : SocketObjects(base, entry, 256).value_or(std::vector<uint32_t>{})) {
      if (IsSocketObject(base, object) && SocketServesMesh(base, object, guid)) face = GuestWordAt(base, object + 80);
    }
  }
  return face;
}

struct SocketAlias {
  GuestAddress source;
  GuestAddress clone;
  uint32_t objects;
};

// Adds to one socket entry a clone of its object for the source mesh that serves the
// alias mesh; nothing when the entry has no such object, already serves the alias or
// cannot be extended.
std::optional<SocketAlias> AddSocketAlias(uint8_t* base, GuestAddress entry, const uint32_t (&source_guid)[4],
                                          const uint32_t (&alias_guid)[4], uint32_t face) {
  const std::optional<std::vector<uint32_t>> objects = SocketObjects(base, entry, 255);
  if (!objects) return std::nullopt;
  GuestAddress source = 0;
  for (const uint32_t object : *objects) {
    if (!IsSocketObject(base, object)) continue;
    if (SocketServesMesh(base, object, source_guid)) source = object;
    if (SocketServesMesh(base, object, alias_guid)) return std::nullopt;
  }
  if (source == 0 || !IsGuestRangeReadable(base, source - 16, kCloneBytes)) return std::nullopt;
  // The clone is made in a copy and stored whole: a source that went since the test or
  // a failed store leaves the entry as it is.
  uint8_t clone_bytes[kCloneBytes];
  if (!qz7::CopyGuestBytes(base, source - 16, clone_bytes, sizeof(clone_bytes))) return std::nullopt;
  for (uint32_t i = 0; i < 4; ++i) qz7::StoreBE32(clone_bytes + 16 + 48 + 4 * i, alias_guid[i]);
  if (qz7::LoadBE32(clone_bytes + 16 + 80) != kNoFace && face != kNoFace) qz7::StoreBE32(clone_bytes + 16 + 80, face);
  const GuestAddress block = AllocateGuest(kCloneBytes);
  if (block == 0) return std::nullopt;
  const qz7::StoreResult stored = qz7::StoreGuestBytes(base, block, clone_bytes, sizeof(clone_bytes));
  if (!qz7::StoredOrLogged(stored, "socket clone", block)) return std::nullopt;
  const GuestAddress clone = block + 16;
  std::vector<uint32_t> extended = *objects;
  extended.push_back(clone);
  const GuestAddress array = BuildGuestArray(base, extended);
  if (array == 0 || !StoreGuestWord(base, entry + 0xA8, array)) return std::nullopt;
  return SocketAlias{source, clone, static_cast<uint32_t>(extended.size())};
}

// While the game builds the AI socket list of a scavenge apply in Bravo mode: socket
// objects that serve a Bravo mission mesh get a twin that serves Alpha's.
void AddScavengeAiSocketAliases(uint8_t* base, GuestAddress component) {
  const std::optional<SocketList> sockets = FindAiSocketList(base, component);
  if (!sockets) return;
  std::lock_guard lock(ScavengeSocketMutex);
  const uint32_t face = AlphaBaseFace(base, *sockets);
  for (const MeshAlias& alias : kSocketAliases) {
    uint32_t source_guid[4];
    uint32_t alias_guid[4];
    if (!ReadAssetGuid(base, FindCachedAssetByName(base, alias.source), source_guid) ||
        !ReadAssetGuid(base, FindCachedAssetByName(base, alias.alias), alias_guid)) {
      QZ7_LOG_WARN("QZ7_SCAVENGE_SOCKET_MAP mesh GUID unavailable: {} -> {}", alias.source, alias.alias);
      continue;
    }
    for (size_t index = 0; index < sockets->entries.size(); ++index) {
      const std::optional<SocketAlias> added =
          AddSocketAlias(base, sockets->entries[index], source_guid, alias_guid, face);
      if (!added) continue;
      QZ7_LOG_WARN(
          "QZ7_SCAVENGE_SOCKET_MAP component={:08X} list={:08X} socket={} source={:08X} alias={:08X} mesh={} "
          "objects={} face={:08X}",
          component, sockets->list, index, added->source, added->clone, alias.alias, added->objects,
          GuestWordAt(base, added->clone + 80));
    }
  }
}

}  // namespace

ScavengeScope CurrentScavengeScope() {
  const auto word = reinterpret_cast<uintptr_t>(scavenge_scope.Get());
  return {(word & 1) != 0, static_cast<GuestAddress>(word >> 32)};
}

void SetScavengeScope(ScavengeScope scope) {
  scavenge_scope.Set(reinterpret_cast<void*>(uintptr_t{scope.soldier} << 32 | (scope.inside ? 1u : 0u)));
}

// The mission entity's customize apply.
QZ7_HOOK(8311B0E0);
void sub_8311B0E0(PPCContext& ctx, uint8_t* base) {
  std::optional<MissionCustomize> apply;
  qz7::GuardHookWork(__func__, [&] { apply = PrepareMissionCustomize(base, ctx.r3.u32, ctx.r4.u32); });
  const ScavengeScope outer = CurrentScavengeScope();
  if (apply && apply->scavenge) SetScavengeScope({true, outer.soldier});
  __imp__sub_8311B0E0(ctx, base);
  SetScavengeScope(outer);
  if (apply) qz7::GuardHookWork(__func__, [&] { PublishMissionCustomize(*apply); });
}

namespace {

// The traced paths, out of line, so that the hooks outside a scavenge apply are a test
// and a jump; each ends in the game's call.
[[gnu::noinline]] void AliasSocketsThenRun(PPCContext& ctx, uint8_t* base) {
  qz7::GuardHookWork("sub_831593F0", [&] { AddScavengeAiSocketAliases(base, ctx.r3.u32); });
  __imp__sub_831593F0(ctx, base);
}

[[gnu::noinline]] void TraceBodyThenRun(PPCContext& ctx, uint8_t* base, GuestAddress soldier) {
  qz7::GuardHookWork("sub_83179468", [&] {
    const std::optional<uint32_t> pair = ReadGuestWord(base, ctx.r4.u32);
    if (!pair) return;
    QZ7_LOG_WARN("QZ7_SCAVENGE_BODY_SELECTED soldier={:08X} pair={:08X} vt={:08X} name={} variation={:08X}", soldier,
                 *pair, ReadGuestWordOrZero(base, *pair), ReadObjectName(base, *pair), ctx.r28.u32);
  });
  __imp__sub_83179468(ctx, base);
}

[[gnu::noinline]] void TraceSelectionThenRun(PPCContext& ctx, uint8_t* base, GuestAddress soldier) {
  static qz7::LogBudget lines(512);
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  qz7::GuardHookWork("sub_830DF688", [&] {
    const std::optional<uint32_t> asset = ReadGuestWord(base, ctx.r5.u32);
    if (!asset || !lines.Take()) return;
    QZ7_LOG_WARN("QZ7_SCAVENGE_SELECTED soldier={:08X} asset={:08X} name={} caller={:08X}", soldier, *asset,
                 ReadObjectName(base, *asset), caller);
  });
  __imp__sub_830DF688(ctx, base);
}

}  // namespace

// The AI soldier's socket list build.
QZ7_HOOK(831593F0);
void sub_831593F0(PPCContext& ctx, uint8_t* base) {
  if (look_swap_on && CurrentScavengeScope().inside && BravoModeOn()) return AliasSocketsThenRun(ctx, base);
  __imp__sub_831593F0(ctx, base);
}

// The body selection of a customize apply.
QZ7_HOOK(83179468);
void sub_83179468(PPCContext& ctx, uint8_t* base) {
  if (static_cast<uint32_t>(ctx.lr) == kCustomizeApplyBodyReturn) {
    if (const ScavengeScope scope = CurrentScavengeScope(); scope.inside) {
      return TraceBodyThenRun(ctx, base, scope.soldier);
    }
  }
  __imp__sub_83179468(ctx, base);
}

// The asset selection of a customize apply.
QZ7_HOOK(830DF688);
void sub_830DF688(PPCContext& ctx, uint8_t* base) {
  if (const ScavengeScope scope = CurrentScavengeScope(); scope.inside) {
    return TraceSelectionThenRun(ctx, base, scope.soldier);
  }
  __imp__sub_830DF688(ctx, base);
}
