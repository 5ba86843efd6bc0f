// Customize-data apply: the look swap is made sure of before the game builds a soldier's
// look from a player or partner customize data, other copies of those data get the
// current mode's heads and masks in private arrays, and a scavenge apply marks the thread.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "soldier_observer/look.h"

using soldier_hooks::BravoModeOn;
using soldier_hooks::kLowestGuestAddress;
using namespace look_swap;

namespace {

std::optional<TemplateKind> ClassifyCustomizeData(std::string_view name) {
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

bool TemplateHasNames(uint8_t* base, GuestAddress spawn_template, std::string_view data_name,
                      std::string_view template_name) {
  return IsGuestRangeReadable(base, spawn_template, 44) && ReadObjectName(base, spawn_template) == template_name &&
         ReadObjectName(base, GuestWordAt(base, spawn_template + 12)) == data_name;
}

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
    if (IsGuestRangeReadable(base, candidate, 44) && GuestWordAt(base, candidate + 12) == data) own = candidate;
  }
  if (own == 0) {
    QZ7_LOG_WARN("QZ7_LOOK_SWAP spawn-time: no template for {} data={:08X}", name, data);
    return;
  }
  const uint8_t other_side = 1 - kind->side;
  const std::string_view other_name = LookTemplateNames[kind->variant][other_side];
  const std::string_view other_data_name = LookTemplateNames[kind->variant][other_side + 2];
  GuestAddress other = slot.templates[other_side];
  if (!TemplateHasNames(base, other, other_data_name, other_name)) {
    uint32_t candidates = 0;
    for (const GuestAddress candidate : FindAssetsByName(base, other_name)) {
      if (TemplateHasNames(base, candidate, other_data_name, other_name)) {
        ++candidates;
        other = candidate;
      }
    }
    if (candidates != 1) {
      QZ7_LOG_WARN("QZ7_LOOK_SWAP spawn-time: {} candidates for {}, not swapped", candidates, other_name);
      return;
    }
  }
  QZ7_LOG_WARN("QZ7_LOOK_SWAP spawn-time: {} data={:08X} template={:08X} other={:08X}", name, data, own, other);
  MaybeSwapLook(base, own, own_name);
  MaybeSwapLook(base, other, other_name);
  MaybeSwapLook(base, own, own_name);
}

// The head or mask a role wears in the current mode: player in plain mode and partner in
// Bravo mode wear Alpha's head; the partner wears Bravo's mask in plain mode.
std::string_view LookTargetName(std::string_view name, bool partner, bool bravo) {
  const bool alpha = partner == bravo;
  if (name == kAlphaHead || name == kBravoHead) return alpha ? kAlphaHead : kBravoHead;
  if (partner && (name == kAlphaMask || name == kBravoMask)) return alpha ? kAlphaMask : kBravoMask;
  return name;
}

using AssetNameCache = std::map<std::string, GuestAddress, std::less<>>;

GuestAddress CachedAssetByName(uint8_t* base, AssetNameCache& cache, std::string_view name) {
  auto found = cache.find(name);
  if (found == cache.end()) found = cache.emplace(std::string(name), FindFirstAssetByName(base, name)).first;
  return found->second;
}

struct LookWords {
  uint32_t groups;
  uint32_t mask;
};

// What the customize-data apply wrote into a data object the look swap does not manage.
struct NormalizedLook {
  GuestWriteRecord writes;  // the groups (+12) and mask (+92) words
  bool bravo = false;
  bool drop_bodies = false;
};
std::map<GuestAddress, NormalizedLook> NormalizedLooks;  // guarded by LookSwapMutex

// The game's words under the apply's own, while the data still holds both words it wrote.
std::optional<LookWords> GameWordsUnder(uint8_t* base, const NormalizedLook& look, GuestAddress data) {
  const std::optional<uint32_t> groups = look.writes.OldWord(data + 12);
  const std::optional<uint32_t> mask = look.writes.OldWord(data + 92);
  if (!groups || !mask || !look.writes.Intact(base)) return std::nullopt;
  return LookWords{*groups, *mask};
}

// The groups and mask words that give the data the look of the current mode, in new
// arrays; nothing when something cannot be read, found or built.
std::optional<LookWords> NormalizedWords(uint8_t* base, LookWords game, bool partner, bool bravo, bool drop_bodies) {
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
      if (target == name || !LookPartEnabled("head")) {
        kept.push_back(element);
        continue;
      }
      const GuestAddress replacement = CachedAssetByName(base, cache, target);
      if (replacement == 0) return std::nullopt;
      kept.push_back(replacement);
      changed = true;
    }
    if (!kept.empty()) new_groups.push_back(std::move(kept));
  }
  LookWords look = game;
  if (changed) {
    if (new_groups.empty()) return std::nullopt;
    std::vector<uint32_t> arrays;
    for (const std::vector<uint32_t>& group : new_groups) {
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
  if (!enabled || data > 0xFFFFFFA0u || !IsGuestRangeReadable(base, data, 96)) return;
  const std::optional<TemplateKind> kind = ClassifyCustomizeData(name);
  if (!kind) return;
  const bool partner = kind->side == kPartnerSide;
  std::lock_guard lock(LookSwapMutex);
  for (const LookSwapSlot& slot : LookSwapSlots) {
    if (data == slot.data[kPlayerSide] || data == slot.data[kPartnerSide]) return;
  }
  const bool bravo = BravoModeOn();
  const bool drop_bodies = partner && qz7::EnvPresent(L"QZ7_AI_ALPHA_OUTFIT");
  const LookWords current{GuestWordAt(base, data + 12), GuestWordAt(base, data + 92)};
  NormalizedLook& record = NormalizedLooks[data];
  const std::optional<LookWords> under = GameWordsUnder(base, record, data);
  if (!under) {
    record.writes.Forget();
  } else if (record.bravo == bravo && record.drop_bodies == drop_bodies) {
    return;
  }
  const LookWords game = under.value_or(current);
  const std::optional<LookWords> look = NormalizedWords(base, game, partner, bravo, drop_bodies);
  if (!look || (look->groups == game.groups && look->mask == game.mask)) {
    if (under) StoreLookWords(base, record.writes, data, name, partner, bravo, current, game);
    NormalizedLooks.erase(data);
    return;
  }
  record.bravo = bravo;
  record.drop_bodies = drop_bodies;
  StoreLookWords(base, record.writes, data, name, partner, bravo, current, *look);
}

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
  if (!CurrentScavengeScope().inside &&
      (name.size() < 31 || name.substr(0, kScavengeDataPrefix.size()) != kScavengeDataPrefix)) {
    return;
  }
  SetScavengeScope({true, ctx.r4.u32});
  QZ7_LOG_WARN("QZ7_SCAVENGE_APPLY source={} data={:08X} player={:08X} soldier={:08X} selection={} variation={}", name,
               ctx.r5.u32, ctx.r3.u32, ctx.r4.u32, ctx.r6.s32, ctx.r7.s32);
  TraceScavengeGroups(base, ctx.r5.u32, ctx.r4.u32);
}

}  // namespace

// The customize-data apply that builds a soldier's look.
QZ7_HOOK(8313DE78);
void sub_8313DE78(PPCContext& ctx, uint8_t* base) {
  const GuestAddress data = ctx.r5.u32;
  std::string name;
  qz7::GuardHookWork(__func__, [&] { name = ReadObjectName(base, data); });
  qz7::GuardHookWork(__func__, [&] { EnsureLookSwapForCustomize(base, data, name); });
  qz7::GuardHookWork(__func__, [&] { NormalizeAppliedLook(base, data, name); });
  const ScavengeScope outer = CurrentScavengeScope();
  qz7::GuardHookWork(__func__, [&] { EnterScavengeApply(base, ctx, name); });
  __imp__sub_8313DE78(ctx, base);
  SetScavengeScope(outer);
}
