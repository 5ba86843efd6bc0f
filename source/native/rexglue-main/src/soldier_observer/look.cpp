// Look swap: in Bravo mode the player and the partner of a level wear each other's
// looks, by edits of their spawn templates and customize data that are recorded and
// undone exactly.

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "soldier_observer/look.h"

using soldier_hooks::BravoModeOn;
using soldier_hooks::kLowestGuestAddress;
using namespace look_swap;

namespace look_swap {

std::recursive_mutex LookSwapMutex;
LookSwapSlot LookSwapSlots[4];

// The address limits come first, so the field offsets used later on both objects cannot wrap past
// 4 GB. Then the names and the link from template to data are read again from memory, which
// exposes a stored address whose object the game has since replaced. An unseen side, stored as 0,
// fails at once.
bool TemplateMatches(uint8_t* base, uint32_t row, uint8_t side, GuestAddress spawn_template, GuestAddress data) {
  if (spawn_template == 0 || data < kLowestGuestAddress || uint64_t{spawn_template} + 44 > 0x100000000ull ||
      uint64_t{data} + 136 > 0x100000000ull) {
    return false;
  }
  // Columns 2 and 3 of the name table hold the customize data, hence side + 2.
  return ReadObjectName(base, spawn_template) == LookTemplateNames[row][side] &&
         ReadGuestWord(base, spawn_template + 12) == data && IsGuestRangeReadable(base, data, 136) &&
         ReadObjectName(base, data) == LookTemplateNames[row][side + 2];
}

}  // namespace look_swap

namespace {

// Indexed by LookVariant, so the order must follow that enum.
constexpr const char* kVariantNames[] = {"standard", "RR", "RRChopper", "Tutorial"};

constexpr std::string_view kAlphaTutorialBody = "Gameplay/Spawners/AlphaMesh_Tutorial_UnlockAsset";
constexpr std::string_view kBravoTutorialBody = "Gameplay/Spawners/BravoMesh_Tutorial_UnlockAsset";
constexpr std::string_view kScavengePartnerData = "Gameplay/Spawners/KT2_Scavenge_Partner_CustomizeData";
constexpr std::string_view kCustomizationAssetName = "QZ7_Customization/QZ7CustomizationAsset";
constexpr uint32_t kPlayerManagerGlobal = 0x841350DC;
constexpr uint32_t kAlphaVoiceName = 0x82A62DFC;  // the game's constant "Alpha"
// Looked up only for the outfit dump; the swap itself does not depend on it.
constexpr uint32_t kBravoOutfitId = 0xB5CC544E;

// Compares only the two template columns. Row and column numbers are cast straight to the enums,
// so the table order is part of the contract: row 1, column 1 gives kRR and kPartnerSide.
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

// Replaces each match, not just the first, and records it under `side` so that it can be undone. A
// 0 on either end means an asset was not found, and then the array stays as it is.
void ReplaceInGuestArray(uint8_t* base, LookSwapSlot& slot, GuestAddress array, uint32_t from, uint32_t to,
                         uint8_t side) {
  if (from == 0 || to == 0) return;
  const std::optional<std::vector<uint32_t>> elements = ReadGuestArray(base, array, 16);
  if (!elements) return;
  for (uint32_t i = 0; i < elements->size(); ++i) {
    if ((*elements)[i] == from) slot.writes.Store(base, array + 4 * i, to, side);
  }
}

// The side bits of RestoreSurviving.
uint32_t SideTags(bool player, bool partner) {
  // Player is bit 0 and partner bit 1, so both sides together give 3.
  return (player ? 1u << kPlayerSide : 0) | (partner ? 1u << kPartnerSide : 0);
}

// The customization asset at the end of the chain that starts at the game's player
// manager, or 0.
GuestAddress FindCustomizationAsset(uint8_t* base) {
  uint32_t link = ReadGuestWordOrZero(base, kPlayerManagerGlobal);
  // Each step reads a pointer at the next offset: +16, then +96, then +212. A failed read ends the
  // chain with 0, and FindAlphaGear then falls back to a search by name.
  for (const uint32_t offset : {16u, 96u, 212u}) {
    const std::optional<uint32_t> next = ReadGuestWord(base, link + offset);
    if (!next) return 0;
    link = *next;
  }
  return link;
}

// The value of the first entry with that id in an id table, or 0.
uint32_t LookupIdEntry(uint8_t* base, GuestAddress table, uint32_t id) {
  // The table points at +12 to its entries, and the word before the first entry is their count. An
  // entry takes 12 bytes with the id at +0 and the value at +8, so the value of entry 2 is at
  // entries + 32.
  const uint32_t entries = ReadGuestWordOrZero(base, table + 12);
  if (entries < kLowestGuestAddress + 4) return 0;
  const uint32_t count = ReadGuestWordOrZero(base, entries - 4);
  // The cap keeps a garbage count from causing a long walk.
  for (uint32_t i = 0; i < std::min(count, 256u); ++i) {
    const uint64_t entry = uint64_t{entries} + 12 * i;
    // The sum is made in 64 bits so that an entry past the end of the guest address space is
    // noticed instead of wrapping to a low address.
    if (entry + 12 > 0x100000000ull || !IsGuestRangeReadable(base, static_cast<GuestAddress>(entry), 12)) break;
    if (GuestWordAt(base, static_cast<GuestAddress>(entry)) == id) {
      return GuestWordAt(base, static_cast<GuestAddress>(entry) + 8);
    }
  }
  return 0;
}

// The list is built once, so a later change of the variable has no effect. The commas around it
// let LookPartEnabled look for ",mask," without matching inside "playermask". Spaces are not
// trimmed: in "head, mask" the second part is not recognised.
const std::string& LookParts() {
  static const std::string parts = [] {
    const std::optional<std::wstring> value = qz7::EnvValue(L"QZ7_LOOK_PARTS", 64);
    std::string list;
    if (!value || value->empty()) {
      // The default leaves out "playermask", so the player keeps the original mask unless it is
      // asked for.
      list = "head,mask,voice";
    } else {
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
  bool valid[2];
  for (uint8_t side = 0; side < 2; ++side) {
    valid[side] = TemplateMatches(base, kind.variant, side, slot.templates[side], slot.data[side]);
    // For the side being spawned now, being valid is not enough: the stored pair must also be the
    // very pair just seen. Otherwise an old copy still in memory would pass while the game uses a
    // new one.
    if (side == kind.side && valid[side])
      valid[side] = slot.templates[side] == spawn_template && slot.data[side] == data;
  }
  // A side that was never seen is also not valid, but it has nothing to drop, so it does not count
  // as stale.
  if ((slot.data[kPlayerSide] == 0 || valid[kPlayerSide]) && (slot.data[kPartnerSide] == 0 || valid[kPartnerSide])) {
    return;
  }
  const uint32_t restored = slot.writes.RestoreSurviving(base, SideTags(valid[kPlayerSide], valid[kPartnerSide]));
  QZ7_LOG_WARN("QZ7_LOOK_SWAP stale templates invalidated player={} partner={} surviving writes restored={}",
               !valid[kPlayerSide], !valid[kPartnerSide], restored);
  for (uint8_t side = 0; side < 2; ++side) {
    if (!valid[side]) {
      slot.data[side] = 0;
      slot.templates[side] = 0;
    }
  }
  // The remaining side has its original values back, so the look has to be applied again once both
  // sides are known.
  slot.applied_mode = -1;
}

// The look of a variant's pair as the game holds it now.
struct CurrentLook {
  uint32_t player_data;
  uint32_t partner_data;
  uint32_t player_template;
  uint32_t partner_template;
  // The guest address of the array itself, kept so that AddAlphaOutfitGroups can redirect single
  // elements of it.
  uint32_t partner_groups_array;
  uint32_t player_mask;
  uint32_t partner_mask;
  std::vector<uint32_t> player_groups;
  std::vector<uint32_t> partner_groups;
  std::vector<std::vector<uint32_t>> partner_elements;  // copies, taken before any write
  uint32_t alpha_head;
  uint32_t bravo_head;
};

// Both failures leave the slot without an applied mode, so a later spawn tries again.
enum class LookReading { kRead, kUnreadable, kUnexpectedHeads };

// Only reads, and collects what the swap needs before the first write. In customize data the
// groups array is at +12 and the mask at +92; each group is itself an array of assets. One
// unreadable piece gives up the whole reading, so no swap starts from half a picture.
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
  // The first player group is expected to list Alpha's head and then Bravo's; this is where both
  // head addresses come from.
  const std::optional<std::vector<uint32_t>> heads = ReadGuestArray(base, players->front(), 16);
  if (!heads || heads->size() < 2) return LookReading::kUnreadable;
  std::optional<std::vector<uint32_t>> partners = ReadGuestArray(base, *partner_groups, 8);
  if (!partners) return LookReading::kUnreadable;
  for (const uint32_t group : *partners) {
    std::optional<std::vector<uint32_t>> elements = ReadGuestArray(base, group, 16);
    if (!elements) return LookReading::kUnreadable;
    look.partner_elements.push_back(std::move(*elements));
  }
  look.player_groups = std::move(*players);
  look.partner_groups = std::move(*partners);
  look.alpha_head = (*heads)[0];
  look.bravo_head = (*heads)[1];
  // Confirms the order by name. It also fails while a swap is still in place, because the group
  // then reads Bravo, Bravo; the earlier writes must be undone before this runs.
  if (ReadObjectName(base, look.alpha_head) != kAlphaHead || ReadObjectName(base, look.bravo_head) != kBravoHead) {
    return LookReading::kUnexpectedHeads;
  }
  return LookReading::kRead;
}

// A body left at 0 was not found, and replacements that involve it are skipped.
struct Bodies {
  uint32_t alpha = 0;
  uint32_t bravo = 0;
  std::vector<uint32_t> player_body_groups;  // Tutorial: the player groups holding Alpha's body
};

// Bravo's body comes from the partner's own groups. Alpha's is searched for in all of guest
// memory, except in the Tutorial, where it is taken from the player's groups and those groups are
// remembered. For the other variants that list stays empty, so the player's body is not touched
// there.
Bodies FindBodies(uint8_t* base, LookVariant variant, const CurrentLook& look) {
  Bodies bodies;
  for (const std::vector<uint32_t>& group : look.partner_elements) {
    for (const uint32_t element : group) {
      const std::string name = ReadObjectName(base, element);
      if (name == kBravoBody || (variant == kTutorial && name == kBravoTutorialBody)) bodies.bravo = element;
    }
  }
  if (variant != kTutorial) {
    bodies.alpha = FindFirstAssetByName(base, kAlphaBody);
    return bodies;
  }
  for (const uint32_t group : look.player_groups) {
    // A group that cannot be read counts as empty, so the search goes on with the next one.
    for (const uint32_t element : ReadGuestArray(base, group, 16).value_or(std::vector<uint32_t>{})) {
      if (ReadObjectName(base, element) == kAlphaTutorialBody) {
        bodies.alpha = element;
        bodies.player_body_groups.push_back(group);
      }
    }
  }
  return bodies;
}

bool Contains(const std::vector<uint32_t>& elements, uint32_t value) {
  return std::find(elements.begin(), elements.end(), value) != elements.end();
}

// The partner's groups get Alpha's head and body, while the player's first group gets Bravo's
// head. With player heads {Alpha, Bravo} the result is {Bravo, Bravo}, so either choice shows
// Bravo.
void SwapHeadsAndBodies(uint8_t* base, LookSwapSlot& slot, const CurrentLook& look, const Bodies& bodies) {
  for (const uint32_t group : look.partner_groups) {
    ReplaceInGuestArray(base, slot, group, look.bravo_head, look.alpha_head, kPartnerSide);
    ReplaceInGuestArray(base, slot, group, bodies.bravo, bodies.alpha, kPartnerSide);
  }
  ReplaceInGuestArray(base, slot, look.player_groups.front(), look.alpha_head, look.bravo_head, kPlayerSide);
  for (const uint32_t group : bodies.player_body_groups) {
    ReplaceInGuestArray(base, slot, group, bodies.alpha, bodies.bravo, kPlayerSide);
  }
}

// The AI partner keeps its groups without a body: a new groups array without them.
void RemovePartnerBodyGroups(uint8_t* base, LookSwapSlot& slot, const CurrentLook& look, const Bodies& bodies) {
  // Decides by the copied elements, which still show the state before the head and body swap;
  // index j names the same group in both lists.
  std::vector<uint32_t> kept;
  for (size_t j = 0; j < look.partner_groups.size(); ++j) {
    const std::vector<uint32_t>& elements = look.partner_elements[j];
    if (!Contains(elements, bodies.bravo) && (bodies.alpha == 0 || !Contains(elements, bodies.alpha))) {
      kept.push_back(look.partner_groups[j]);
    }
  }
  // With nothing left the partner would have no groups at all, and with nothing removed a new
  // array is pointless; both cases keep the old one.
  if (kept.empty() || kept.size() == look.partner_groups.size()) return;
  const GuestAddress groups = BuildGuestArray(base, kept);
  if (groups == 0) return;
  // Only the pointer changes. The old array stays intact, so undoing this one write brings all the
  // groups back.
  slot.writes.Store(base, look.partner_data + 12, groups, kPartnerSide);
  QZ7_LOG_WARN("QZ7_LOOK_SWAP partner body group removed ({} of {} groups kept)", kept.size(),
               look.partner_groups.size());
}

// Fields stay 0 when the asset or the entry is not found; ApplyLook needs both outfit and tattoo
// before it adds them.
struct AlphaGear {
  uint32_t asset = 0;
  uint32_t outfits = 0;
  uint32_t outfit = 0;
  uint32_t tattoo = 0;
};

// Tries the pointer chain first, because the search by name scans guest memory. The asset holds
// two id tables, outfits at +104 and tattoos at +92, and the ids to look up in them at +76 and
// +96.
AlphaGear FindAlphaGear(uint8_t* base) {
  AlphaGear gear;
  gear.asset = FindCustomizationAsset(base);
  if (gear.asset == 0) gear.asset = FindFirstAssetByName(base, kCustomizationAssetName);
  // Yields 0 without an asset, so that a bare offset is never read as an address.
  const auto asset_word = [&](uint32_t offset) {
    return gear.asset != 0 ? ReadGuestWordOrZero(base, gear.asset + offset) : 0;
  };
  gear.outfits = asset_word(104);
  const uint32_t outfit_id = asset_word(76);
  const uint32_t tattoos = asset_word(92);
  const uint32_t tattoo_id = asset_word(96);
  if (gear.asset != 0) {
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

void DumpOutfits(uint8_t* base, const CurrentLook& look, const Bodies& bodies, const AlphaGear& gear) {
  soldier_hooks::StartScanThread("QZ7_PARTS", ScanCharacterParts, base);
  const uint32_t bravo_outfit = gear.asset != 0 ? LookupIdEntry(base, gear.outfits, kBravoOutfitId) : 0;
  const std::pair<const char*, uint32_t> dumps[] = {{"alpha_outfit", gear.outfit},   {"bravo_outfit", bravo_outfit},
                                                    {"bravo_body", bodies.bravo},    {"alpha_head", look.alpha_head},
                                                    {"bravo_head", look.bravo_head}, {"alpha_tattoo", gear.tattoo}};
  // One set serves all the dumps: an object already logged under an earlier label is not repeated
  // under a later one, and the limit on visited objects covers them together.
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
    // Tests the copies taken before the swap, since by now the guest group may already hold
    // Alpha's body in place of Bravo's.
    if (bodies.bravo == 0 || elements.size() != 1 || elements[0] != bodies.bravo) continue;
    // The group is replaced, not extended, because a guest array has no room to grow. The new one
    // lists Bravo's body first, so for this group it takes the place of the body swap.
    const GuestAddress group = BuildGuestArray(base, {bodies.bravo, gear.outfit, gear.tattoo});
    if (group != 0) slot.writes.Store(base, look.partner_groups_array + 4 * j, group, kPartnerSide);
  }
}

// Template word +36 points to the voice name. The values are logged before the change, and the
// swap itself covers only the standard and RR variants.
void SwapVoices(uint8_t* base, LookSwapSlot& slot, LookVariant variant, const CurrentLook& look) {
  QZ7_LOG_WARN("QZ7_LOOK_SWAP voice before: player='{}' partner='{}' player_vo='{}' partner_vo='{}'",
               ReadGuestString(base, ReadGuestWordOrZero(base, look.player_template + 36)),
               ReadGuestString(base, ReadGuestWordOrZero(base, look.partner_template + 36)),
               ReadGuestString(base, ReadGuestWordOrZero(base, look.player_data + 48)),
               ReadGuestString(base, ReadGuestWordOrZero(base, look.partner_data + 48)));
  // Reading the constant back guards the write below: if that address does not hold "Alpha", the
  // partner would get a pointer to unrelated bytes.
  if ((variant != kStandard && variant != kRR) || !LookPartEnabled("voice") ||
      ReadGuestString(base, kAlphaVoiceName) != "Alpha") {
    return;
  }
  // The partner's voice must be read before the last store overwrites it. The partner then gets
  // the game's constant, not the player's former pointer.
  const std::optional<uint32_t> partner_voice = ReadGuestWord(base, look.partner_template + 36);
  if (partner_voice) slot.writes.Store(base, look.player_template + 36, *partner_voice, kPlayerSide);
  slot.writes.Store(base, look.partner_template + 36, kAlphaVoiceName, kPartnerSide);
}

// Does the writing for one variant in either mode. Plain mode gets through the optional removal of
// partner groups and then stops; the rest belongs to Bravo mode.
void ApplyLook(uint8_t* base, LookSwapSlot& slot, LookVariant variant, const CurrentLook& look, bool bravo,
               bool fresh) {
  static const bool outfit_groups = qz7::EnvPresent(L"QZ7_LOOK_OUTFIT");
  // Set for plain mode too, so that repeated spawns in the same mode return early in
  // MaybeSwapLook.
  slot.applied_mode = bravo ? 1 : 0;
  // Runs for newly loaded data but not for a mere change of mode, so the generation counts loads
  // and not toggles.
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
  // Not tied to Bravo mode, which is why plain mode can have writes to undo as well.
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
  // Both masks were read before any write, so swapping one way does not spoil the value needed for
  // the other.
  if (LookPartEnabled("mask")) slot.writes.Store(base, look.partner_data + 92, look.player_mask, kPartnerSide);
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

}  // namespace

// Matches a whole list entry, case included.
bool LookPartEnabled(std::string_view part) {
  return LookParts().find("," + std::string(part) + ",") != std::string::npos;
}

// Called for a spawn template and its name. It checks the template against memory, notes it in the
// slot of its variant and waits until both player and partner are known. Then it compares the slot
// with the current mode: leave the look alone, undo it, or clean up after a reload, and finally
// read the look and apply it.
void MaybeSwapLook(uint8_t* base, GuestAddress spawn_template, std::string_view name) {
  static const bool enabled = qz7::EnvPresent(L"QZ7_LOOK_SWAP");
  if (!enabled) return;
  // Taken before the first access to a slot and held to the end, so reading, undoing and writing
  // form one step for other threads that take the lock.
  std::lock_guard lock(LookSwapMutex);
  const std::optional<TemplateKind> kind = ClassifyTemplate(name);
  if (!kind) return;
  const std::optional<uint32_t> data = ReadGuestWord(base, spawn_template + 12);
  if (!data || !TemplateMatches(base, kind->variant, kind->side, spawn_template, *data)) return;
  LookSwapSlot& slot = LookSwapSlots[kind->variant];
  // Must come before the two assignments below, because it compares the stored addresses with the
  // new ones.
  InvalidateStaleTemplates(base, slot, *kind, spawn_template, *data);
  slot.data[kind->side] = *data;
  slot.templates[kind->side] = spawn_template;
  // The swap needs values from both sides, so the first of the two spawns only leaves its
  // addresses here.
  if (slot.data[kPlayerSide] == 0 || slot.data[kPartnerSide] == 0) return;

  const bool bravo = BravoModeOn();
  bool fresh = true;
  // A recorded write that is no longer in memory means the game has loaded its data again at the
  // same addresses. Only writes still in place are taken back, since restoring the others would
  // overwrite new data, and the look is then applied as fresh.
  if (slot.applied_mode >= 0 && !slot.writes.Intact(base)) {
    const uint32_t restored = slot.writes.RestoreSurviving(base, SideTags(true, true));
    QZ7_LOG_WARN("QZ7_LOOK_SWAP data reloaded, surviving writes restored={}", restored);
    slot.applied_mode = -1;
  } else if (slot.applied_mode == (bravo ? 1 : 0)) {
    // Same mode and all writes still in place: nothing to do.
    return;
  } else if (slot.applied_mode >= 0) {
    // The mode has changed. With applied_mode 1 and Bravo mode now off, the Bravo writes are
    // undone first, so that ReadCurrentLook sees the original heads, masks and groups again.
    slot.writes.Undo(base);
    QZ7_LOG_WARN("QZ7_LOOK_SWAP {} variant undone", slot.applied_mode == 1 ? "Bravo" : "plain");
    slot.applied_mode = -1;
    fresh = false;
  }

  CurrentLook look;
  switch (ReadCurrentLook(base, slot, look)) {
    case LookReading::kUnreadable:
      return;
    case LookReading::kUnexpectedHeads:
      // Nothing has been written at this point, and both sides stay in the slot, so the next
      // matching spawn can complete the swap.
      QZ7_LOG_WARN("QZ7_LOOK_SWAP unexpected player head group, deferred");
      return;
    case LookReading::kRead:
      ApplyLook(base, slot, kind->variant, look, bravo, fresh);
      return;
  }
}
