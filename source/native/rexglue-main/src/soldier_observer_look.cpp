// Look swap: in Bravo mode the player and the partner of a level wear each other's
// looks, by edits of their spawn templates and customize data that are recorded and
// undone exactly; the customize-data apply makes sure of it before the game builds a
// soldier's look.

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "soldier_observer_hooks.h"

using soldier_hooks::BravoModeOn;
using soldier_hooks::kLowestGuestAddress;

namespace {

// The values are indexes: the row of LookTemplateNames, the entry of kVariantNames and the slot in
// LookSwapSlots, so a new variant must extend all three in the same order.
enum LookVariant : uint32_t { kStandard = 0, kRR = 1, kRRChopper = 2, kTutorial = 3 };
// The value is the column of the template name in LookTemplateNames; the customize-data name of
// the same side sits two columns further. It is also the tag of a recorded write and the bit
// position in SideTags.
enum LookSide : uint8_t { kPlayerSide = 0, kPartnerSide = 1 };
constexpr const char* kVariantNames[] = {"standard", "RR", "RRChopper", "Tutorial"};

// Per variant: player template, partner template, player customize data, partner
// customize data.
constexpr std::string_view LookTemplateNames[4][4] = {
    {"Gameplay/Spawners/KT2SoldierSpawnTemplate", "OldObjects/Soldiers/Templates/SpawnTemplate_Partner",
     "Gameplay/Spawners/KT2PlayerCustomizeData", "Gameplay/Spawners/PartnerCustomizeAIData"},
    {"Gameplay/Spawners/KT2SoldierSpawnTemplate_RR", "OldObjects/Soldiers/Templates/SpawnTemplate_Partner_RR",
     "QZ7TolvaMarch/Gameplay/Spawners/KT2DefaultPlayerCustomizeData_RR", "Gameplay/Spawners/PartnerCustomizeAIData_RR"},
    {"Gameplay/Spawners/KT2SoldierSpawnTemplate_RRChopper",
     "OldObjects/Soldiers/Templates/SpawnTemplate_Partner_RRChopper",
     "Gameplay/Spawners/KT2DefaultPlayerCustomizeData_RRChopper", "Gameplay/Spawners/PartnerCustomizeAIData_RRChopper"},
    {"Gameplay/Spawners/KT2SoldierSpawnTemplate_Tutorial",
     "OldObjects/Soldiers/Templates/SpawnTemplate_Partner_Tutorial",
     "Gameplay/Spawners/KT2PlayerCustomizeData_Tutorial", "Gameplay/Spawners/PAI_CustomizeAIData_Tutorial"},
};

constexpr std::string_view kAlphaHead = "Gameplay/Spawners/AlphaHeadMeshUnlockAsset";
constexpr std::string_view kBravoHead = "Gameplay/Spawners/BravoHeadMeshUnlockAsset";
constexpr std::string_view kAlphaBody = "Gameplay/Spawners/AlphaMeshUnlockAsset";
constexpr std::string_view kBravoBody = "Gameplay/Spawners/BravoMeshUnlockAsset";
constexpr std::string_view kAlphaTutorialBody = "Gameplay/Spawners/AlphaMesh_Tutorial_UnlockAsset";
constexpr std::string_view kBravoTutorialBody = "Gameplay/Spawners/BravoMesh_Tutorial_UnlockAsset";
constexpr std::string_view kAlphaMask = "QZ7_Customization/Masks/AlphaMask";
constexpr std::string_view kBravoMask = "QZ7_Customization/Masks/BravoMask";
// 31 characters long, the length EnterScavengeApply tests before it compares the prefix.
constexpr std::string_view kScavengeDataPrefix = "Gameplay/Spawners/KT2_Scavenge_";
constexpr std::string_view kScavengePartnerData = "Gameplay/Spawners/KT2_Scavenge_Partner_CustomizeData";
constexpr std::string_view kCustomizationAssetName = "QZ7_Customization/QZ7CustomizationAsset";
constexpr uint32_t kPlayerManagerGlobal = 0x841350DC;
constexpr uint32_t kAlphaVoiceName = 0x82A62DFC;  // the game's constant "Alpha"
// Looked up in the outfit table for the dump alone; the swap itself takes no value from it.
constexpr uint32_t kBravoOutfitId = 0xB5CC544E;

// The templates and customize data of one variant (per side; 0 = not seen) and what was
// written into them.
struct LookSwapSlot {
  uint32_t data[2] = {0, 0};
  uint32_t templates[2] = {0, 0};
  int32_t applied_mode = -1;  // -1 nothing applied, 0 plain mode, 1 Bravo mode
  // A write that bypasses this record could neither be undone on a mode change nor noticed by the
  // Intact checks.
  GuestWriteRecord writes;     // tagged by side
};

// Recursive: the customize-data hook holds it around its calls of MaybeSwapLook.
std::recursive_mutex LookSwapMutex;
// Indexed by LookVariant. A slot collects the two sides from separate calls of MaybeSwapLook, and
// nothing is written while either side is still 0.
LookSwapSlot LookSwapSlots[4];  // guarded by LookSwapMutex

// The place of a name in LookTemplateNames, used for template names and customize-data names
// alike.
struct TemplateKind {
  LookVariant variant;
  LookSide side;
};

// Exact match against the first two columns.
// "OldObjects/Soldiers/Templates/SpawnTemplate_Partner_RR" is found in row 1, column 1 and gives
// {kRR, kPartnerSide}; a name outside the table gives nothing.
std::optional<TemplateKind> ClassifyTemplate(std::string_view name) {
  for (uint32_t row = 0; row < 4; ++row) {
    for (uint8_t side = 0; side < 2; ++side) {
      if (name == LookTemplateNames[row][side]) {
        return TemplateKind{static_cast<LookVariant>(row), static_cast<LookSide>(side)};
      }
    }
  }
  return std::nullopt;
}

// The template of that row and side, pointing at its own customize data.
bool TemplateMatches(uint8_t* base, uint32_t row, uint8_t side, GuestAddress spawn_template, GuestAddress data) {
  // The ends are summed in 64 bits because a 32-bit sum would wrap: data 0xFFFFFF80 + 136 is
  // 0x100000008 and is refused, where 32 bits would give 8. An unfilled side of a slot, with both
  // addresses 0, fails here as well.
  if (spawn_template == 0 || data < kLowestGuestAddress || uint64_t{spawn_template} + 44 > 0x100000000ull ||
      uint64_t{data} + 136 > 0x100000000ull) {
    return false;
  }
  // The address alone proves nothing, since the game can put another object there; both names and
  // the link at +12 must still agree. An unreadable link compares unequal to data.
  return ReadObjectName(base, spawn_template) == LookTemplateNames[row][side] &&
         ReadGuestWord(base, spawn_template + 12) == data && IsGuestRangeReadable(base, data, 136) &&
         ReadObjectName(base, data) == LookTemplateNames[row][side + 2];
}

// Overwrites matching elements inside the game's own array, through the slot's record so that they
// can be undone. Every match among the elements read is replaced, not just the first; element 2,
// for example, is the word at array + 8.
void ReplaceInGuestArray(uint8_t* base, LookSwapSlot& slot, GuestAddress array, uint32_t from, uint32_t to,
                         uint8_t side) {
  // 0 stands for an asset that was not found. Going on would put a null into the game's array or
  // replace its null elements.
  if (from == 0 || to == 0) return;
  const std::optional<std::vector<uint32_t>> elements = ReadGuestArray(base, array, 16);
  if (!elements) return;
  for (uint32_t i = 0; i < elements->size(); ++i) {
    if ((*elements)[i] == from) slot.writes.Store(base, array + 4 * i, to, side);
  }
}

// The side bits of RestoreSurviving.
uint32_t SideTags(bool player, bool partner) {
  // Player alone gives 1, partner alone 2, both 3, matching the tags 0 and 1 that the writes
  // carry.
  return (player ? 1u << kPlayerSide : 0) | (partner ? 1u << kPartnerSide : 0);
}

// The customization asset at the end of the chain that starts at the game's player
// manager, or 0.
GuestAddress FindCustomizationAsset(uint8_t* base) {
  // Follows three links: the object in the global, its word at +16, that object's word at +96, and
  // then the word at +212, which is the result. The result can itself be 0, so callers test for
  // it.
  uint32_t link = ReadGuestWordOrZero(base, kPlayerManagerGlobal);
  for (const uint32_t offset : {16u, 96u, 212u}) {
    const std::optional<uint32_t> next = ReadGuestWord(base, link + offset);
    if (!next) return 0;
    link = *next;
  }
  return link;
}

// The value of the first entry with that id in an id table, or 0.
uint32_t LookupIdEntry(uint8_t* base, GuestAddress table, uint32_t id) {
  // The table holds a pointer to its entries at +12, and the entry count lies in the word just
  // before the first entry. An entry is 12 bytes, with the id at +0 and the value at +8.
  const uint32_t entries = ReadGuestWordOrZero(base, table + 12);
  // The extra 4 keeps the count word, at entries - 4, at or above the lowest guest address too.
  if (entries < kLowestGuestAddress + 4) return 0;
  const uint32_t count = ReadGuestWordOrZero(base, entries - 4);
  // The cap bounds the loop when the count word is garbage. Entry 2 starts at entries + 24 and its
  // value is at entries + 32.
  for (uint32_t i = 0; i < std::min(count, 256u); ++i) {
    const uint64_t entry = uint64_t{entries} + 12 * i;
    if (entry + 12 > 0x100000000ull || !IsGuestRangeReadable(base, static_cast<GuestAddress>(entry), 12)) break;
    if (GuestWordAt(base, static_cast<GuestAddress>(entry)) == id) {
      return GuestWordAt(base, static_cast<GuestAddress>(entry) + 8);
    }
  }
  return 0;
}

// Read once, so a later change of the variable has no effect. The list is wrapped in commas, which
// lets LookPartEnabled search for whole names; the variable must therefore separate names by bare
// commas, without spaces.
const std::string& LookParts() {
  static const std::string parts = [] {
    const std::optional<std::wstring> value = qz7::EnvValue(L"QZ7_LOOK_PARTS", 64);
    std::string list;
    if (!value || value->empty()) {
      list = "head,mask,voice";
    } else {
      // Keeps the low byte of each unit, which is enough because the part names are plain ASCII.
      for (const wchar_t unit : *value) list += static_cast<char>(unit & 0xFF);
    }
    return "," + list + ",";
  }();
  return parts;
}

// Drops the sides whose stored template or data the game replaced; the writes of the
// sides still valid are undone first.
void InvalidateStaleTemplates(uint8_t* base, LookSwapSlot& slot, const TemplateKind& kind, GuestAddress spawn_template,
                              GuestAddress data) {
  // Both sides are judged before anything is restored or cleared, because the restore needs the
  // verdict on each.
  bool valid[2];
  for (uint8_t side = 0; side < 2; ++side) {
    valid[side] = TemplateMatches(base, kind.variant, side, slot.templates[side], slot.data[side]);
    // For the side of this call a matching stored pair is not enough: it must be the very pair the
    // call brought. Otherwise a second copy with the same names would leave the slot pointing at
    // the old one.
    if (side == kind.side && valid[side])
      valid[side] = slot.templates[side] == spawn_template && slot.data[side] == data;
  }
  // A side not seen yet has data 0 and fails TemplateMatches, but that is not staleness; without
  // this exception the first template of a pair would always count as an invalidation.
  if ((slot.data[kPlayerSide] == 0 || valid[kPlayerSide]) && (slot.data[kPartnerSide] == 0 || valid[kPartnerSide])) {
    return;
  }
  // If only the partner was replaced, the tags are 1 and just the player's writes are put back.
  // The old words of a replaced side belong to an object that is gone.
  const uint32_t restored = slot.writes.RestoreSurviving(base, SideTags(valid[kPlayerSide], valid[kPartnerSide]));
  QZ7_LOG_WARN("QZ7_LOOK_SWAP stale templates invalidated player={} partner={} surviving writes restored={}",
               !valid[kPlayerSide], !valid[kPartnerSide], restored);
  for (uint8_t side = 0; side < 2; ++side) {
    if (!valid[side]) {
      slot.data[side] = 0;
      slot.templates[side] = 0;
    }
  }
  // Nothing counts as applied any more, so MaybeSwapLook handles the next complete pair as fresh.
  slot.applied_mode = -1;
}

// The look of a variant's pair as the game holds it now.
struct CurrentLook {
  // Filled by ReadCurrentLook before the first write. The swap steps take their old values from
  // here and not from guest memory, which earlier steps may already have changed.
  uint32_t player_data;
  uint32_t partner_data;
  uint32_t player_template;
  uint32_t partner_template;
  // The address of the array itself, needed to exchange one group in place at + 4 * j.
  uint32_t partner_groups_array;
  uint32_t player_mask;
  uint32_t partner_mask;
  std::vector<uint32_t> player_groups;
  std::vector<uint32_t> partner_groups;
  // Entry j holds the elements of partner_groups[j]; the two vectors must stay the same length.
  std::vector<std::vector<uint32_t>> partner_elements;  // copies, taken before any write
  uint32_t alpha_head;
  uint32_t bravo_head;
};

// Anything but kRead leads to no write at all. applied_mode is then still -1, so a later call for
// the pair tries again.
enum class LookReading { kRead, kUnreadable, kUnexpectedHeads };

// On failure the look can be partly filled, so it may be used only after kRead. The groups come
// from +12 and the masks from +92 of the two customize data.
LookReading ReadCurrentLook(uint8_t* base, const LookSwapSlot& slot, CurrentLook& look) {
  look.player_data = slot.data[kPlayerSide];
  look.partner_data = slot.data[kPartnerSide];
  look.player_template = slot.templates[kPlayerSide];
  look.partner_template = slot.templates[kPartnerSide];
  const std::optional<uint32_t> player_groups = ReadGuestWord(base, look.player_data + 12);
  const std::optional<uint32_t> partner_groups = ReadGuestWord(base, look.partner_data + 12);
  const std::optional<uint32_t> player_mask = ReadGuestWord(base, look.player_data + 92);
  const std::optional<uint32_t> partner_mask = ReadGuestWord(base, look.partner_data + 92);
  if (!player_groups || !partner_groups || !player_mask || !partner_mask) return LookReading::kUnreadable;
  look.partner_groups_array = *partner_groups;
  look.player_mask = *player_mask;
  look.partner_mask = *partner_mask;
  std::optional<std::vector<uint32_t>> players = ReadGuestArray(base, *player_groups, 8);
  if (!players) return LookReading::kUnreadable;
  // The player's first group has to start with Alpha's head followed by Bravo's, hence at least
  // two elements.
  const std::optional<std::vector<uint32_t>> heads = ReadGuestArray(base, players->front(), 16);
  if (!heads || heads->size() < 2) return LookReading::kUnreadable;
  std::optional<std::vector<uint32_t>> partners = ReadGuestArray(base, *partner_groups, 8);
  if (!partners) return LookReading::kUnreadable;
  for (const uint32_t group : *partners) {
    std::optional<std::vector<uint32_t>> elements = ReadGuestArray(base, group, 16);
    // One unreadable group fails the whole reading; skipping it would shift the later groups
    // against partner_groups.
    if (!elements) return LookReading::kUnreadable;
    look.partner_elements.push_back(std::move(*elements));
  }
  look.player_groups = std::move(*players);
  look.partner_groups = std::move(*partners);
  look.alpha_head = (*heads)[0];
  look.bravo_head = (*heads)[1];
  // This holds only on undone data. After a swap the array [Alpha, Bravo] reads [Bravo, Bravo],
  // and element 0 fails the test, which is why MaybeSwapLook undoes or restores its writes before
  // reading.
  if (ReadObjectName(base, look.alpha_head) != kAlphaHead || ReadObjectName(base, look.bravo_head) != kBravoHead) {
    return LookReading::kUnexpectedHeads;
  }
  return LookReading::kRead;
}

// A body left at 0 was not found, and the steps that need it skip themselves.
struct Bodies {
  uint32_t alpha = 0;
  uint32_t bravo = 0;
  std::vector<uint32_t> player_body_groups;  // Tutorial: the player groups holding Alpha's body
};

// Bravo's body is taken from the partner's own groups. Where Alpha's comes from depends on the
// variant: a search by name over the assets, or in Tutorial the player's groups.
Bodies FindBodies(uint8_t* base, LookVariant variant, const CurrentLook& look) {
  Bodies bodies;
  for (const std::vector<uint32_t>& group : look.partner_elements) {
    for (const uint32_t element : group) {
      const std::string name = ReadObjectName(base, element);
      // Tutorial accepts either name. With several matches the last one stays.
      if (name == kBravoBody || (variant == kTutorial && name == kBravoTutorialBody)) bodies.bravo = element;
    }
  }
  if (variant != kTutorial) {
    // player_body_groups stays empty on this path, so SwapHeadsAndBodies changes the player's head
    // but no body of the player.
    bodies.alpha = FindFirstAssetByName(base, kAlphaBody);
    return bodies;
  }
  for (const uint32_t group : look.player_groups) {
    // An unreadable group counts as empty here, unlike in ReadCurrentLook, and just adds no body.
    for (const uint32_t element : ReadGuestArray(base, group, 16).value_or(std::vector<uint32_t>{})) {
      if (ReadObjectName(base, element) == kAlphaTutorialBody) {
        bodies.alpha = element;
        // A group holding the body twice is listed twice. That does no harm, since the first
        // replacement leaves nothing for the second to find.
        bodies.player_body_groups.push_back(group);
      }
    }
  }
  return bodies;
}

bool Contains(const std::vector<uint32_t>& elements, uint32_t value) {
  return std::find(elements.begin(), elements.end(), value) != elements.end();
}

// The partner's groups get Alpha's parts and the player's get Bravo's. A missing body does not
// stop the heads: the replacement with a 0 simply returns.
void SwapHeadsAndBodies(uint8_t* base, LookSwapSlot& slot, const CurrentLook& look, const Bodies& bodies) {
  for (const uint32_t group : look.partner_groups) {
    ReplaceInGuestArray(base, slot, group, look.bravo_head, look.alpha_head, kPartnerSide);
    ReplaceInGuestArray(base, slot, group, bodies.bravo, bodies.alpha, kPartnerSide);
  }
  // Only the first player group is touched, the one whose two heads ReadCurrentLook has checked by
  // name.
  ReplaceInGuestArray(base, slot, look.player_groups.front(), look.alpha_head, look.bravo_head, kPlayerSide);
  for (const uint32_t group : bodies.player_body_groups) {
    ReplaceInGuestArray(base, slot, group, bodies.alpha, bodies.bravo, kPlayerSide);
  }
}

// The AI partner keeps its groups without a body: a new groups array without them.
void RemovePartnerBodyGroups(uint8_t* base, LookSwapSlot& slot, const CurrentLook& look, const Bodies& bodies) {
  // Judged by the copied elements. SwapHeadsAndBodies may already have turned Bravo's body into
  // Alpha's in guest memory, but the copies still show the original.
  std::vector<uint32_t> kept;
  for (size_t j = 0; j < look.partner_groups.size(); ++j) {
    const std::vector<uint32_t>& elements = look.partner_elements[j];
    // The test for 0 keeps an Alpha body that was not found from matching a null element.
    if (!Contains(elements, bodies.bravo) && (bodies.alpha == 0 || !Contains(elements, bodies.alpha))) {
      kept.push_back(look.partner_groups[j]);
    }
  }
  // With nothing kept the partner would be left without any group, and with all kept there is
  // nothing to change; both cases leave the game's array in use.
  if (kept.empty() || kept.size() == look.partner_groups.size()) return;
  const GuestAddress groups = BuildGuestArray(base, kept);
  if (groups == 0) return;
  // Only the pointer in the customize data moves to the new array. The old array keeps its groups,
  // so undoing this one word brings them back.
  slot.writes.Store(base, look.partner_data + 12, groups, kPartnerSide);
  QZ7_LOG_WARN("QZ7_LOOK_SWAP partner body group removed ({} of {} groups kept)", kept.size(),
               look.partner_groups.size());
}

// outfits is the id table, while outfit and tattoo are values looked up by id. Each is 0 when it
// was not found.
struct AlphaGear {
  uint32_t asset = 0;
  uint32_t outfits = 0;
  uint32_t outfit = 0;
  uint32_t tattoo = 0;
};

AlphaGear FindAlphaGear(uint8_t* base) {
  AlphaGear gear;
  gear.asset = FindCustomizationAsset(base);
  // The search by name is the fallback for when the player manager chain is broken or ends in 0.
  if (gear.asset == 0) gear.asset = FindFirstAssetByName(base, kCustomizationAssetName);
  // Yields 0 without an asset, so that a bare offset is not read as an address.
  const auto asset_word = [&](uint32_t offset) {
    return gear.asset != 0 ? ReadGuestWordOrZero(base, gear.asset + offset) : 0;
  };
  gear.outfits = asset_word(104);
  const uint32_t outfit_id = asset_word(76);
  const uint32_t tattoos = asset_word(92);
  const uint32_t tattoo_id = asset_word(96);
  if (gear.asset != 0) {
    // The asset names its own entries: the id at +76 selects from the outfit table at +104, the id
    // at +96 from the tattoo table at +92.
    gear.outfit = LookupIdEntry(base, gear.outfits, outfit_id);
    gear.tattoo = LookupIdEntry(base, tattoos, tattoo_id);
  }
  QZ7_LOG_WARN(
      "QZ7_LOOK_SWAP customization asset={:08X} outfits={:08X} array={:08X} id={:08X} tattoos={:08X} id={:08X}",
      gear.asset, gear.outfits, ReadGuestWordOrZero(base, gear.outfits + 12), outfit_id, tattoos, tattoo_id);
  QZ7_LOG_WARN("QZ7_LOOK_SWAP alpha outfit={:08X} ({}) tattoo={:08X} ({})", gear.outfit,
               ReadObjectName(base, gear.outfit), gear.tattoo, ReadObjectName(base, gear.tattoo));
  return gear;
}

// Only logs and writes no look data. All the trees share one visited set, and values that are 0
// are left out.
void DumpOutfits(uint8_t* base, const CurrentLook& look, const Bodies& bodies, const AlphaGear& gear) {
  soldier_hooks::StartScanThread("QZ7_PARTS", ScanCharacterParts, base);
  const uint32_t bravo_outfit = gear.asset != 0 ? LookupIdEntry(base, gear.outfits, kBravoOutfitId) : 0;
  const std::pair<const char*, uint32_t> dumps[] = {{"alpha_outfit", gear.outfit},   {"bravo_outfit", bravo_outfit},
                                                    {"bravo_body", bodies.bravo},    {"alpha_head", look.alpha_head},
                                                    {"bravo_head", look.bravo_head}, {"alpha_tattoo", gear.tattoo}};
  std::set<GuestAddress> visited;
  for (const auto& [label, value] : dumps) {
    if (value != 0) DumpTree(base, label, value, 3, visited);
  }
}

// The partner's groups that hold only Bravo's body get Alpha's outfit and tattoo too.
void AddAlphaOutfitGroups(uint8_t* base, LookSwapSlot& slot, const CurrentLook& look, const Bodies& bodies,
                          const AlphaGear& gear) {
  for (uint32_t j = 0; j < look.partner_elements.size(); ++j) {
    const std::vector<uint32_t>& elements = look.partner_elements[j];
    // Compared with the copies, so it still works after SwapHeadsAndBodies has written. A group
    // holding anything besides the body is left alone.
    if (bodies.bravo == 0 || elements.size() != 1 || elements[0] != bodies.bravo) continue;
    const GuestAddress group = BuildGuestArray(base, {bodies.bravo, gear.outfit, gear.tattoo});
    // Redirects element j of the groups array to the new three-element group; for j = 1 that is
    // the word at + 4. If the array could not be built, the group stays as it was.
    if (group != 0) slot.writes.Store(base, look.partner_groups_array + 4 * j, group, kPartnerSide);
  }
}

// The voice name is a string pointer at +36 of the template. The strings at +48 of the customize
// data are only logged.
void SwapVoices(uint8_t* base, LookSwapSlot& slot, LookVariant variant, const CurrentLook& look) {
  QZ7_LOG_WARN("QZ7_LOOK_SWAP voice before: player='{}' partner='{}' player_vo='{}' partner_vo='{}'",
               ReadGuestString(base, ReadGuestWordOrZero(base, look.player_template + 36)),
               ReadGuestString(base, ReadGuestWordOrZero(base, look.partner_template + 36)),
               ReadGuestString(base, ReadGuestWordOrZero(base, look.player_data + 48)),
               ReadGuestString(base, ReadGuestWordOrZero(base, look.partner_data + 48)));
  // The address of the constant is fixed, so its text is checked first; if it does not read
  // "Alpha", neither template is written.
  if ((variant != kStandard && variant != kRR) || !LookPartEnabled("voice") ||
      ReadGuestString(base, kAlphaVoiceName) != "Alpha") {
    return;
  }
  // Has to be read before the partner's word is overwritten below, or both templates would end up
  // with Alpha's voice. If it cannot be read, the player keeps its own voice.
  const std::optional<uint32_t> partner_voice = ReadGuestWord(base, look.partner_template + 36);
  if (partner_voice) slot.writes.Store(base, look.player_template + 36, *partner_voice, kPlayerSide);
  slot.writes.Store(base, look.partner_template + 36, kAlphaVoiceName, kPartnerSide);
}

// Expects data that carries no earlier swap. It runs in plain mode too, where removing the
// partner's body groups is the one edit it can make.
void ApplyLook(uint8_t* base, LookSwapSlot& slot, LookVariant variant, const CurrentLook& look, bool bravo,
               bool fresh) {
  static const bool outfit_groups = qz7::EnvPresent(L"QZ7_LOOK_OUTFIT");
  // Set ahead of the writes, so that the pair counts as handled even if steps are skipped.
  // Repeated calls in the same mode then return early, and a mode change undoes whatever was
  // recorded.
  slot.applied_mode = bravo ? 1 : 0;
  // Skipped after a plain switch of mode on the same templates: the scavenge state and the
  // generation belong to the loaded data, not to the mode.
  if (fresh) {
    ScavengeLevel.exchange(FindFirstAssetByName(base, kScavengePartnerData) != 0);
    ScavengeCustomizeActive.exchange(false);
    LookGeneration.fetch_add(1);
    QZ7_LOG_WARN("QZ7_LOOK_SWAP fresh templates, scavenge level={}", ScavengeLevel.load());
  }
  QZ7_LOG_WARN("QZ7_LOOK_SWAP matched templates variant={} player={:08X} partner={:08X} mode={}",
               kVariantNames[variant], look.player_template, look.partner_template, bravo ? "Bravo" : "plain");
  const Bodies bodies = FindBodies(base, variant, look);
  if (bravo && LookPartEnabled("head")) SwapHeadsAndBodies(base, slot, look, bodies);
  // Independent of the mode, but it needs a known Bravo body to recognise the groups by, and
  // Tutorial is excluded.
  if (qz7::EnvPresent(L"QZ7_AI_ALPHA_OUTFIT") && bodies.bravo != 0 && variant != kTutorial) {
    RemovePartnerBodyGroups(base, slot, look, bodies);
  }
  if (!bravo) {
    QZ7_LOG_WARN("QZ7_LOOK_SWAP done (Bravo mode off): bravo_body={:08X}", bodies.bravo);
    return;
  }
  const AlphaGear gear = FindAlphaGear(base);
  if (qz7::EnvPresent(L"QZ7_OUTFIT_DUMP")) DumpOutfits(base, look, bodies, gear);
  if (outfit_groups && gear.outfit != 0 && gear.tattoo != 0) AddAlphaOutfitGroups(base, slot, look, bodies, gear);
  // Both masks come from the look read earlier, so the order of the two stores does not matter:
  // with masks P and Q the partner gets P and the player still gets Q.
  if (LookPartEnabled("mask")) slot.writes.Store(base, look.partner_data + 92, look.player_mask, kPartnerSide);
  // Not among the default parts, so the player keeps its own mask unless the variable lists this
  // part.
  if (LookPartEnabled("playermask")) {
    slot.writes.Store(base, look.player_data + 92, look.partner_mask, kPlayerSide);
  }
  SwapVoices(base, slot, variant, look);
  QZ7_LOG_WARN("QZ7_LOOK_SWAP parts: head={} mask={} voice={} playermask={}", LookPartEnabled("head"),
               LookPartEnabled("mask"), LookPartEnabled("voice"), LookPartEnabled("playermask"));
  QZ7_LOG_WARN(
      "QZ7_LOOK_SWAP done: alpha_head={:08X} bravo_head={:08X} alpha_body={:08X} bravo_body={:08X} "
      "alpha_mask={:08X} bravo_mask={:08X}",
      look.alpha_head, look.bravo_head, bodies.alpha, bodies.bravo, look.player_mask, look.partner_mask);
}

// ---- Customize-data apply ----

std::optional<TemplateKind> ClassifyCustomizeData(std::string_view name) {
  // A cheap filter before the comparisons: the shortest data name in the table has 40 characters
  // and the longest 64. A new name outside that range needs wider bounds.
  if (name.size() < 40 || name.size() > 64) return std::nullopt;
  for (uint32_t row = 0; row < 4; ++row) {
    for (uint8_t side = 0; side < 2; ++side) {
      if (name == LookTemplateNames[row][side + 2]) {
        return TemplateKind{static_cast<LookVariant>(row), static_cast<LookSide>(side)};
      }
    }
  }
  return std::nullopt;
}

// Checks by name what TemplateMatches checks by address, for templates whose customize data is not
// known yet. The range test must come first, because the word at +12 is then read directly.
bool TemplateHasNames(uint8_t* base, GuestAddress spawn_template, std::string_view data_name,
                      std::string_view template_name) {
  return IsGuestRangeReadable(base, spawn_template, 44) && ReadObjectName(base, spawn_template) == template_name &&
         ReadObjectName(base, GuestWordAt(base, spawn_template + 12)) == data_name;
}

// The quick way out for repeated applies: this data is the recorded one, both templates still
// match and all recorded words are in place, so the searches over the assets can be skipped.
bool SwapInPlace(uint8_t* base, const LookSwapSlot& slot, const TemplateKind& kind, GuestAddress data) {
  return slot.data[kind.side] == data && slot.applied_mode >= 0 &&
         TemplateMatches(base, kind.variant, kPlayerSide, slot.templates[kPlayerSide], slot.data[kPlayerSide]) &&
         TemplateMatches(base, kind.variant, kPartnerSide, slot.templates[kPartnerSide], slot.data[kPartnerSide]) &&
         slot.writes.Intact(base);
}

// Before the game applies a player or partner customize data: both templates of its
// variant are found and the look swap runs on them.
void EnsureLookSwapForCustomize(uint8_t* base, GuestAddress data, std::string_view name) {
  static const bool enabled = qz7::EnvPresent(L"QZ7_LOOK_SWAP");
  if (!enabled) return;
  const std::optional<TemplateKind> kind = ClassifyCustomizeData(name);
  if (!kind) return;
  std::lock_guard lock(LookSwapMutex);
  const LookSwapSlot& slot = LookSwapSlots[kind->variant];
  if (SwapInPlace(base, slot, *kind, data)) return;

  const std::string_view own_name = LookTemplateNames[kind->variant][kind->side];
  GuestAddress own = 0;
  for (const GuestAddress candidate : FindAssetsByName(base, own_name)) {
    // Several loaded templates can share the name; the one that points at this data is wanted.
    if (IsGuestRangeReadable(base, candidate, 44) && GuestWordAt(base, candidate + 12) == data) own = candidate;
  }
  if (own == 0) {
    QZ7_LOG_WARN("QZ7_LOOK_SWAP spawn-time: no template for {} data={:08X}", name, data);
    return;
  }
  const uint8_t other_side = 1 - kind->side;
  const std::string_view other_name = LookTemplateNames[kind->variant][other_side];
  const std::string_view other_data_name = LookTemplateNames[kind->variant][other_side + 2];
  // The template remembered in the slot is tried first, which saves the search when it still
  // carries the right names.
  GuestAddress other = slot.templates[other_side];
  if (!TemplateHasNames(base, other, other_data_name, other_name)) {
    uint32_t candidates = 0;
    for (const GuestAddress candidate : FindAssetsByName(base, other_name)) {
      if (TemplateHasNames(base, candidate, other_data_name, other_name)) {
        ++candidates;
        other = candidate;
      }
    }
    // Exactly one is required. With none there is no pair, and with two or more it is unclear
    // which belongs to this level, so nothing is written.
    if (candidates != 1) {
      QZ7_LOG_WARN("QZ7_LOOK_SWAP spawn-time: {} candidates for {}, not swapped", candidates, other_name);
      return;
    }
  }
  QZ7_LOG_WARN("QZ7_LOOK_SWAP spawn-time: {} data={:08X} template={:08X} other={:08X}", name, data, own, other);
  // With an empty slot the first call only records this side, the second completes the pair and
  // applies the look, and the third finds the mode applied and returns. If the reading failed in
  // the second call, the third tries once more.
  MaybeSwapLook(base, own, own_name);
  MaybeSwapLook(base, other, other_name);
  MaybeSwapLook(base, own, own_name);
}

// The head or mask a role wears in the current mode: player in plain mode and partner in
// Bravo mode wear Alpha's head; the partner wears Bravo's mask in plain mode.
std::string_view LookTargetName(std::string_view name, bool partner, bool bravo) {
  // Equal flags mean Alpha: player (false) in plain mode (false), or partner (true) in Bravo mode
  // (true). A partner in plain mode gives true == false, so Bravo.
  const bool alpha = partner == bravo;
  if (name == kAlphaHead || name == kBravoHead) return alpha ? kAlphaHead : kBravoHead;
  if (partner && (name == kAlphaMask || name == kBravoMask)) return alpha ? kAlphaMask : kBravoMask;
  // The result can be a view of the argument, so the caller's string must outlive it. A player's
  // mask also ends up here unchanged.
  return name;
}

using AssetNameCache = std::map<std::string, GuestAddress, std::less<>>;

// A failed search is cached as 0 as well, so a missing asset is searched for once per cache and
// not once per element.
GuestAddress CachedAssetByName(uint8_t* base, AssetNameCache& cache, std::string_view name) {
  auto found = cache.find(name);
  if (found == cache.end()) found = cache.emplace(std::string(name), FindFirstAssetByName(base, name)).first;
  return found->second;
}

// The words at +12 and +92 of a customize data, always handled as a pair.
struct LookWords {
  uint32_t groups;
  uint32_t mask;
};

// What the customize-data apply wrote into a data object the look swap does not manage.
struct NormalizedLook {
  GuestWriteRecord writes;  // the groups (+12) and mask (+92) words
  // The settings the recorded words were made for; while they are the same and the words are
  // intact, the data needs no new work.
  bool bravo = false;
  bool drop_bodies = false;
};
// Keyed by guest address. The game may reuse an address for another object, so an entry counts
// only after GameWordsUnder has confirmed it.
std::map<GuestAddress, NormalizedLook> NormalizedLooks;  // guarded by LookSwapMutex

// The game's words under the apply's own, while the data still holds both words it wrote.
std::optional<LookWords> GameWordsUnder(uint8_t* base, const NormalizedLook& look, GuestAddress data) {
  // A record without writes has no old words, so new data comes out as nothing here.
  const std::optional<uint32_t> groups = look.writes.OldWord(data + 12);
  const std::optional<uint32_t> mask = look.writes.OldWord(data + 92);
  if (!groups || !mask || !look.writes.Intact(base)) return std::nullopt;
  return LookWords{*groups, *mask};
}

// The groups and mask words that give the data the look of the current mode, in new
// arrays; nothing when something cannot be read, found or built.
std::optional<LookWords> NormalizedWords(uint8_t* base, LookWords game, bool partner, bool bravo, bool drop_bodies) {
  // Always starts from the game's words, never from an earlier result, so changes of mode do not
  // build on each other.
  const std::optional<std::vector<uint32_t>> groups = ReadGuestArray(base, game.groups, 8);
  if (!groups) return std::nullopt;
  AssetNameCache cache;
  bool changed = false;
  std::vector<std::vector<uint32_t>> new_groups;
  for (const uint32_t group : *groups) {
    const std::optional<std::vector<uint32_t>> elements = ReadGuestArray(base, group, 16);
    if (!elements) return std::nullopt;
    std::vector<uint32_t> kept;
    for (const uint32_t element : *elements) {
      const std::string name = ReadObjectName(base, element);
      if (drop_bodies && (name == kAlphaBody || name == kBravoBody)) {
        changed = true;
        continue;
      }
      const std::string_view target = LookTargetName(name, partner, bravo);
      // The "head" part governs everything inside the groups, including a mask among a partner's
      // elements; the "mask" part governs the separate mask word further down.
      if (target == name || !LookPartEnabled("head")) {
        kept.push_back(element);
        continue;
      }
      const GuestAddress replacement = CachedAssetByName(base, cache, target);
      // One missing asset gives up the whole look, so that the data never gets a mix of two looks.
      if (replacement == 0) return std::nullopt;
      kept.push_back(replacement);
      changed = true;
    }
    // A group that held nothing but dropped bodies disappears. With bodies dropped, a Bravo-mode
    // partner's [Bravo head, X] and [Bravo body] become the single group [Alpha head, X].
    if (!kept.empty()) new_groups.push_back(std::move(kept));
  }
  LookWords look = game;
  // Without a change the groups word stays the game's own, which lets the caller see by comparison
  // that nothing is needed.
  if (changed) {
    if (new_groups.empty()) return std::nullopt;
    std::vector<uint32_t> arrays;
    for (const std::vector<uint32_t>& group : new_groups) {
      // Groups without a change are copied as well, so the new outer array refers to private
      // arrays throughout.
      arrays.push_back(BuildGuestArray(base, group));
      if (arrays.back() == 0) return std::nullopt;
    }
    look.groups = BuildGuestArray(base, arrays);
    if (look.groups == 0) return std::nullopt;
  }
  if (partner && LookPartEnabled("mask")) {
    const std::string name = ReadObjectName(base, game.mask);
    const std::string_view target = LookTargetName(name, true, bravo);
    if (target != name) {
      look.mask = CachedAssetByName(base, cache, target);
      if (look.mask == 0) return std::nullopt;
    }
  }
  return look;
}

void StoreLookWords(uint8_t* base, GuestWriteRecord& writes, GuestAddress data, std::string_view name, bool partner,
                    bool bravo, LookWords from, LookWords to) {
  // If the groups cannot be written, the mask is not attempted either. The words in from serve the
  // log line alone.
  if (!writes.Store(base, data + 12, to.groups)) return;
  writes.Store(base, data + 92, to.mask);
  QZ7_LOG_WARN(
      "QZ7_LOOK_APPLIED source={} data={:08X} partner={} bravo={} groups={:08X}->{:08X} mask={:08X}->{:08X}; "
      "private visual arrays, profile/story fields retained",
      name, data, partner, bravo, from.groups, to.groups, from.mask, to.mask);
}

// A player or partner customize data the look swap does not manage gets the heads and
// masks of the current mode in private arrays; the game's words come back when the mode
// needs no change, and the game's shared arrays are never written.
void NormalizeAppliedLook(uint8_t* base, GuestAddress data, std::string_view name) {
  static const bool enabled = qz7::EnvPresent(L"QZ7_LOOK_SWAP");
  // 0xFFFFFFA0 + 96 is exactly 0x100000000, so a higher address would put the end of the 96 bytes
  // past the guest space.
  if (!enabled || data > 0xFFFFFFA0u || !IsGuestRangeReadable(base, data, 96)) return;
  const std::optional<TemplateKind> kind = ClassifyCustomizeData(name);
  if (!kind) return;
  const bool partner = kind->side == kPartnerSide;
  std::lock_guard lock(LookSwapMutex);
  for (const LookSwapSlot& slot : LookSwapSlots) {
    // Data recorded in a slot of any variant belongs to the look swap. Writing it here too would
    // make that slot's Intact check fail and the two would undo each other.
    if (data == slot.data[kPlayerSide] || data == slot.data[kPartnerSide]) return;
  }
  const bool bravo = BravoModeOn();
  const bool drop_bodies = partner && qz7::EnvPresent(L"QZ7_AI_ALPHA_OUTFIT");
  const LookWords current{GuestWordAt(base, data + 12), GuestWordAt(base, data + 92)};
  NormalizedLook& record = NormalizedLooks[data];
  const std::optional<LookWords> under = GameWordsUnder(base, record, data);
  if (!under) {
    // The words there now are not the ones recorded, so the record is dropped without restoring:
    // old words would overwrite what the game has put there.
    record.writes.Forget();
  } else if (record.bravo == bravo && record.drop_bodies == drop_bodies) {
    return;
  }
  const LookWords game = under.value_or(current);
  const std::optional<LookWords> look = NormalizedWords(base, game, partner, bravo, drop_bodies);
  // With game words G and M replaced by G1 and M1 in Bravo mode, a return to plain mode computes
  // from G and M, finds no change, stores G and M back and drops the record. A look that cannot be
  // built ends the same way.
  if (!look || (look->groups == game.groups && look->mask == game.mask)) {
    if (under) StoreLookWords(base, record.writes, data, name, partner, bravo, current, game);
    NormalizedLooks.erase(data);
    return;
  }
  record.bravo = bravo;
  record.drop_bodies = drop_bodies;
  StoreLookWords(base, record.writes, data, name, partner, bravo, current, *look);
}

// For the log only. Array counts lie in the word before the first element, and the caps of 8 limit
// the output to 64 lines whatever those words hold.
void TraceScavengeGroups(uint8_t* base, GuestAddress data, GuestAddress soldier) {
  if (!IsGuestRangeReadable(base, data, 16)) return;
  const uint32_t groups = GuestWordAt(base, data + 12);
  const uint32_t count = groups >= kLowestGuestAddress + 4 ? ReadGuestWordOrZero(base, groups - 4) : 0;
  for (uint32_t g = 0; g < std::min(count, 8u); ++g) {
    const std::optional<uint32_t> group = ReadGuestWord(base, groups + 4 * g);
    if (!group) break;
    const uint32_t items = *group >= kLowestGuestAddress + 4 ? ReadGuestWordOrZero(base, *group - 4) : 0;
    for (uint32_t i = 0; i < std::min(items, 8u); ++i) {
      const std::optional<uint32_t> asset = ReadGuestWord(base, *group + 4 * i);
      if (!asset) break;
      // The linked word at +44 ends at byte 48, hence the size of the range test.
      const uint32_t linked = IsGuestRangeReadable(base, *asset, 48) ? GuestWordAt(base, *asset + 44) : 0;
      const uint32_t linked_count = linked >= kLowestGuestAddress + 4 ? ReadGuestWordOrZero(base, linked - 4) : 0;
      QZ7_LOG_WARN(
          "QZ7_SCAVENGE_GROUP soldier={:08X} group={} item={} asset={:08X} vt={:08X} name={} linked={:08X} count={}",
          soldier, g, i, *asset, ReadGuestWordOrZero(base, *asset), ReadObjectName(base, *asset), linked, linked_count);
    }
  }
}

// Marks this thread as inside a scavenge customize apply, within one surrounding it or
// for scavenge data.
void EnterScavengeApply(uint8_t* base, const PPCContext& ctx, std::string_view name) {
  // Inside a surrounding scavenge apply any data is accepted, whatever its name. Otherwise the
  // name must start with the prefix.
  if (InScavengeCustomize != 1 &&
      (name.size() < 31 || name.substr(0, kScavengeDataPrefix.size()) != kScavengeDataPrefix)) {
    return;
  }
  // Not reset here: the hook saves both values before this call and puts them back after the
  // game's function.
  InScavengeCustomize = 1;
  ScavengeSoldier = ctx.r4.u32;
  QZ7_LOG_WARN("QZ7_SCAVENGE_APPLY source={} data={:08X} player={:08X} soldier={:08X} selection={} variation={}", name,
               ctx.r5.u32, ctx.r3.u32, ctx.r4.u32, ctx.r6.s32, ctx.r7.s32);
  TraceScavengeGroups(base, ctx.r5.u32, ctx.r4.u32);
}

}  // namespace

// Searches for the name between commas, so "mask" is looked up as ",mask," and is not found inside
// ",playermask,".
bool LookPartEnabled(std::string_view part) {
  return LookParts().find("," + std::string(part) + ",") != std::string::npos;
}

// May be called repeatedly and for either side. A call records its template, and once both sides
// are known the look is brought to the current mode; a repeat with nothing changed writes nothing.
void MaybeSwapLook(uint8_t* base, GuestAddress spawn_template, std::string_view name) {
  static const bool enabled = qz7::EnvPresent(L"QZ7_LOOK_SWAP");
  if (!enabled) return;
  std::lock_guard lock(LookSwapMutex);
  const std::optional<TemplateKind> kind = ClassifyTemplate(name);
  if (!kind) return;
  const std::optional<uint32_t> data = ReadGuestWord(base, spawn_template + 12);
  // The given name only selects the row and side. The guest objects must confirm it before the
  // slot is touched.
  if (!data || !TemplateMatches(base, kind->variant, kind->side, spawn_template, *data)) return;
  LookSwapSlot& slot = LookSwapSlots[kind->variant];
  // Must come before the new addresses are stored, because it compares them with the old ones.
  InvalidateStaleTemplates(base, slot, *kind, spawn_template, *data);
  slot.data[kind->side] = *data;
  slot.templates[kind->side] = spawn_template;
  if (slot.data[kPlayerSide] == 0 || slot.data[kPartnerSide] == 0) return;

  const bool bravo = BravoModeOn();
  bool fresh = true;
  // Tested before the mode, so that data reloaded under an unchanged mode is swapped again and not
  // taken as done.
  if (slot.applied_mode >= 0 && !slot.writes.Intact(base)) {
    const uint32_t restored = slot.writes.RestoreSurviving(base, SideTags(true, true));
    QZ7_LOG_WARN("QZ7_LOOK_SWAP data reloaded, surviving writes restored={}", restored);
    slot.applied_mode = -1;
  } else if (slot.applied_mode == (bravo ? 1 : 0)) {
    return;
  } else if (slot.applied_mode >= 0) {
    // All words are intact here, so a full undo gives back the original look. Going from plain to
    // Bravo takes applied_mode from 0 to -1, and ApplyLook then sets it to 1.
    slot.writes.Undo(base);
    QZ7_LOG_WARN("QZ7_LOOK_SWAP {} variant undone", slot.applied_mode == 1 ? "Bravo" : "plain");
    slot.applied_mode = -1;
    fresh = false;
  }

  CurrentLook look;
  // The slot is at -1 here on every path and holds no applied look, which is the state both the
  // reading and ApplyLook rely on.
  switch (ReadCurrentLook(base, slot, look)) {
    case LookReading::kUnreadable:
      return;
    case LookReading::kUnexpectedHeads:
      QZ7_LOG_WARN("QZ7_LOOK_SWAP unexpected player head group, deferred");
      return;
    case LookReading::kRead:
      ApplyLook(base, slot, kind->variant, look, bravo, fresh);
      return;
  }
}

// Runs the look work before the game reads the customize data in r5. The swap goes first, so that
// the data it records is then left alone by NormalizeAppliedLook. Each step has its own guard, and
// the game's function is called after them.
QZ7_HOOK(8313DE78);
void sub_8313DE78(PPCContext& ctx, uint8_t* base) {
  const GuestAddress data = ctx.r5.u32;
  std::string name;
  qz7::GuardHookWork(__func__, [&] { name = ReadObjectName(base, data); });
  qz7::GuardHookWork(__func__, [&] { EnsureLookSwapForCustomize(base, data, name); });
  qz7::GuardHookWork(__func__, [&] { NormalizeAppliedLook(base, data, name); });
  // Applies can nest, so the outer call's values are kept and restored; resetting to 0 would end a
  // surrounding scavenge apply too early.
  const uint8_t saved_scope = InScavengeCustomize;
  const GuestAddress saved_soldier = ScavengeSoldier;
  qz7::GuardHookWork(__func__, [&] { EnterScavengeApply(base, ctx, name); });
  __imp__sub_8313DE78(ctx, base);
  InScavengeCustomize = saved_scope;
  ScavengeSoldier = saved_soldier;
}
