// Partner gear assets: the AI customisation record, the game's assets for gear ids, the
// slot-1 requests that make the game load them, and the preload between levels.

#include <optional>

#include "hook_toolkit.h"
#include "qol_fixes.h"
#include "qz7_main_translated.h"
#include "role_observer.h"
#include "role_observer_gear.h"

namespace {

constexpr uint32_t kResidencyOwner = 0x20;  // of the player manager

// The record's u32 pairs, the Alpha value first.
constexpr uint32_t kMaskPair = 0x44;
// For each pair, the offset GearRequest carries is this start plus 4, the second word: 0x4C + 4 =
// 0x50 for the outfit. Moving a pair means changing both places.
constexpr uint32_t kOutfitPair = 0x4C;
constexpr uint32_t kTattooPair = 0x60;

// The custom id, else the record's value of the role the human does not play.
uint32_t ResolveGearId(uint8_t* base, uint32_t record, uint32_t pair, bool custom, uint32_t custom_id) {
  if (custom && custom_id != 0) return custom_id;
  // With bit 0 of BravoMode set, the first word is read, for example record + 0x4C for the outfit;
  // with it clear, the second, record + 0x50.
  return UsableWord(base, record + pair + ((BravoMode.load() & 1) != 0 ? 0 : 4));
}

}  // namespace

thread_local uint8_t InPartnerGearCall = 0;
std::recursive_mutex PartnerGearMutex;

const GearRequest kMaskRequest{0x18, kMaskSlotClass, 0x48, __imp__sub_832F34A0, "mask"};
const GearRequest kOutfitRequest{0x20, kOutfitSlotClass, 0x50, __imp__sub_832F43C0, "outfit"};
const GearRequest kTattooRequest{0x14, kTattooSlotClass, 0x64, __imp__sub_832F35C8, "tattoo"};

// Arguments fill r3 upwards, which relies on those registers being adjacent members of the
// context. Successive calls on one object share work_, so registers not set here hold what the
// previous call left.
uint32_t GuestCalls::Call(GuestFunction function, uint8_t* base, uint32_t stack,
                          std::initializer_list<uint32_t> arguments) {
  work_.r1.u64 = stack;
  PPCRegister* reg = &work_.r3;
  for (const uint32_t argument : arguments) (reg++)->u64 = argument;
  function(work_, base);
  return work_.r3.u32;
}

uint32_t GetAiCustomizeRecord(const PPCContext& ctx, uint8_t* base) {
  return GuestCalls(ctx).Call(__imp__sub_832EB590, base, ctx.r1.u32 - 512, {});
}

uint32_t LookupGearAsset(const PPCContext& ctx, uint8_t* base, uint32_t stack, uint32_t id, bool& resident) {
  GuestCalls calls(ctx);
  const uint32_t asset = calls.Call(__imp__sub_832F1FE0, base, stack, {id});
  // Stays false without an asset, a readable manager or an owner; the game is asked only when all
  // three are there.
  resident = false;
  const std::optional<uint32_t> manager = ReadUsableGuestWord(base, kPlayerManagerGlobal);
  const uint32_t owner = manager ? UsableWord(base, *manager + kResidencyOwner) : 0;
  if (owner != 0 && asset != 0) {
    resident = calls.Call(__imp__sub_82EEB0A8, base, stack, {owner, UsableWord(base, asset + 8)}) != 0;
  }
  return asset;
}

GearIds ResolveGearIds(uint8_t* base, uint32_t record) {
  // One Load serves all three ids. Each falls back on its own, so a selection with only a mask set
  // still takes outfit and tattoo from the record.
  const PartnerGearSelection selection = PartnerEquipment.Load();
  return GearIds{ResolveGearId(base, record, kOutfitPair, selection.loaded, selection.outfit),
                 ResolveGearId(base, record, kTattooPair, selection.loaded, selection.tattoo),
                 ResolveGearId(base, record, kMaskPair, selection.loaded, selection.mask)};
}

void RequestThroughSlot1(const PPCContext& ctx, uint8_t* base, uint32_t stack, uint32_t record,
                         const GearRequest& request, uint32_t id) {
  const uint32_t slot = UsableWord(base, UsableWord(base, kGearSlotManagerGlobal) + request.slot_offset);
  if (slot == 0 || UsableWord(base, slot) != request.slot_class || UsableWord(base, slot + 4) != 1) {
    QZ7_LOG_WARN("QZ7_AI_OUTFIT slot 1 {} object missing ({:08X})", request.label, slot);
    return;
  }
  const uint32_t field = record + request.field_offset;
  const std::optional<uint32_t> kept = ReadUsableGuestWord(base, field);
  // The id is only lent to the record: the getter runs while the field holds it, then the kept
  // word goes back. An unreadable or unwritable field ends the request before the getter runs.
  if (!kept || !StoreGuestWord(base, field, id)) return;
  GuestCalls(ctx).Call(request.getter, base, stack, {slot});
  StoreGuestWord(base, field, *kept);
  QZ7_LOG_WARN("QZ7_AI_OUTFIT requested Alpha {} {:08X} through slot 1 object {:08X}", request.label, id, slot);
}

bool RequestLimiter::Allow() {
  const uint64_t now = qz7::TickCount();
  if (Qz7Qol().ausruestung_ladefix == 0 && requests_ > 7) return false;
  // The first request passes at once, the second to eighth need 4 s since the last granted one,
  // later ones 15 s. The eighth therefore comes after 28 s at the earliest and the ninth after 43
  // s. A refusal leaves last_tick_ alone, so frequent polling does not extend the wait.
  const uint64_t interval = requests_ < 8 ? 4000 : 15000;
  if (requests_ != 0 && now - last_tick_ < interval) return false;
  last_tick_ = now;
  ++requests_;
  return true;
}
