// Human gear repair and the partner's looks: the gear component of a soldier, the human's
// profile gear put back when the game left it without a body, both AI outfit slots, the
// partner's mask in cutscenes and the nametag roles in Bravo mode.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/guest_write_record.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "role_observer/role_observer.h"
#include "role_observer/gear.h"
#include "soldier_observer/soldier_observer.h"

namespace {

constexpr uint32_t kGearStampPair = 0x8428D384;
constexpr uint32_t kGearComponentClass = 0x82A45948;
constexpr uint32_t kGearComponentBytes = 0xD34;
constexpr uint32_t kPlayerClassWord = 0x82A3F850;
constexpr uint32_t kPlayerBytes = 0x349;
constexpr uint32_t kBotByte = 0x324;
constexpr uint32_t kPaiByte = 0x348;
constexpr uint32_t kMaskFlagsByte = 0x459;
constexpr uint8_t kNotBravoMaskBit = 0x40;
constexpr uint32_t kMaskInfo = 0x124;
constexpr uint32_t kShaderDataClass = 0x82A6D300;
constexpr uint32_t kEventMaskPhase = 0xB06AD19C;
constexpr uint32_t kEventMask = 0xDE001442;

struct HiddenFlag {
  uint32_t player;
  uint8_t flag;
};
qz7::ThreadSlot<std::vector<HiddenFlag>> hidden_partner_flags;
// Set (non-null) while this thread runs the cutscene mask handler's game call.
const qz7::ThreadWord hide_partner_flags;
bool HidingPartnerFlags() { return hide_partner_flags.Get() != nullptr; }

qz7::BoundedKeySet<uint32_t, 256> logged_nametags;
qz7::BoundedKeySet<uint32_t, 256> dumped_soldiers;
qz7::TimeGate profile_outfit_requests(4000);

bool BravoModeOn() { return (BravoMode.load() & 1) != 0; }

// The player at the address: its class word and all its bytes readable.
bool IsPlayer(uint8_t* base, uint32_t address) {
  return IsUsableGuestRange(base, address, kPlayerBytes) && GuestWordAt(base, address) == kPlayerClassWord;
}

uint32_t SlotObject(uint8_t* base, uint32_t offset) {
  return ReadUsableGuestWordOrZero(base, ReadUsableGuestWordOrZero(base, kGearSlotManagerGlobal) + offset);
}

// The slot manager's words +4 .. +0x20 with the class word and slot number of each.
std::string SlotManagerWords(uint8_t* base, uint32_t manager) {
  std::string text;
  for (uint32_t offset = 4; offset <= 0x20; offset += 4) {
    const uint32_t slot = ReadUsableGuestWordOrZero(base, manager + offset);
    text += fmt::format(" {:08X}[vt={:08X} slot={}]", slot, ReadUsableGuestWordOrZero(base, slot),
                        ReadUsableGuestWordOrZero(base, slot + 4));
  }
  return text;
}

void RestoreHiddenPartnerFlags(uint8_t* base) {
  std::vector<HiddenFlag>& hidden_flags = hidden_partner_flags.Get();
  for (const HiddenFlag& hidden : hidden_flags) qz7::StoreGuestByte(base, hidden.player + kPaiByte, hidden.flag);
  hidden_flags.clear();
}

// The mask info of the bravo slot: the resident asset of the selected or default mask.
uint32_t BravoSlotMaskInfo(const GuestCalls& calls, uint8_t* base, uint32_t& mask_id) {
  const PartnerGearSelection selection = PartnerEquipment.Load();
  if (selection.loaded && selection.mask != 0) {
    mask_id = selection.mask;
  } else {
    const uint32_t record = GetAiCustomizeRecord(calls, base);
    mask_id = record != 0 ? ReadUsableGuestWordOrZero(base, record + (BravoModeOn() ? 0x44 : 0x48)) : 0;
  }
  if (mask_id == 0) return 0;
  bool resident = false;
  const uint32_t asset = LookupGearAsset(calls, base, calls.StackBelow(512), mask_id, resident);
  return resident ? asset : 0;
}

void DumpShaderTextures(uint8_t* base, const char* label, uint32_t component) {
  for (uint32_t word = 1; word <= 23; ++word) {
    const uint32_t data = ReadUsableGuestWordOrZero(base, component + 4 * word);
    if (data == 0 || ReadUsableGuestWordOrZero(base, data) != kShaderDataClass) continue;
    const uint32_t textures = ReadUsableGuestWordOrZero(base, data + 0x64);
    const uint32_t count = textures != 0 ? ReadUsableGuestWordOrZero(base, textures - 4) : 0;
    std::string entries;
    for (uint32_t i = 0; i < count && i < 16; ++i) {
      const uint32_t texture = ReadUsableGuestWordOrZero(base, textures + 4 * i);
      entries += fmt::format(" {:08X} \"{}\"", texture, PrintableName(base, texture));
    }
    QZ7_LOG_WARN("QZ7_SHADERCOMP {} data at component+{:X} = {:08X} DynamicShaderTextures {:08X} count={}:{}", label,
                 4 * word, data, textures, count, entries);
  }
}

// A value that the mesh applies of several threads change for their game calls, with the
// value it had before the first of them: each apply writes its own value, and the last one
// out puts the saved one back. Guarded by the owner's lock.
template <typename Value>
class SharedEdit {
 public:
  // The value as it stands outside the applies' edits.
  std::optional<Value> Standing(uint8_t* base, uint32_t address) const {
    const auto found = saved_.find(address);
    return found != saved_.end() ? std::optional<Value>(found->second.value) : Read(base, address);
  }
  // Writes the value; false, changing nothing, when it cannot be read or written now.
  bool Enter(uint8_t* base, uint32_t address, Value value) {
    const std::optional<Value> standing = Standing(base, address);
    if (!standing || !Write(base, address, value)) return false;
    ++saved_.try_emplace(address, Saved{*standing, 0}).first->second.applies;
    return true;
  }
  void Leave(uint8_t* base, uint32_t address) {
    const auto found = saved_.find(address);
    if (found == saved_.end() || --found->second.applies != 0) return;
    Write(base, address, found->second.value);
    saved_.erase(found);
  }

 private:
  struct Saved {
    Value value;
    uint32_t applies;
  };
  static std::optional<Value> Read(uint8_t* base, uint32_t address) {
    if constexpr (sizeof(Value) == 1) {
      return ReadUsableGuestByte(base, address);
    } else {
      return ReadUsableGuestWord(base, address);
    }
  }
  static bool Write(uint8_t* base, uint32_t address, Value value) {
    if constexpr (sizeof(Value) == 1) {
      return qz7::StoreGuestByte(base, address, value);
    } else {
      return StoreGuestWord(base, address, value);
    }
  }

  std::map<uint32_t, Saved> saved_;
};

// The mask slot's info and the player's flags during one mesh apply's game call.
struct MaskEdit {
  uint32_t player;
  uint32_t slot;
  uint32_t info;
  uint8_t flags;
};

// The mask edits of the mesh applies running now, on any thread: the slots' infos and the
// players' flags. The lock covers each edit and its undo, never the game's call, so an
// apply on another thread meanwhile does what it would do alone.
class MaskEdits {
 public:
  std::optional<uint32_t> Info(uint8_t* base, uint32_t slot) {
    std::lock_guard lock(mutex_);
    return infos_.Standing(base, slot + kMaskInfo);
  }
  std::optional<uint8_t> Flags(uint8_t* base, uint32_t player) {
    std::lock_guard lock(mutex_);
    return flags_.Standing(base, player + kMaskFlagsByte);
  }
  // Writes the info and the flags, or neither (false).
  bool Enter(uint8_t* base, const MaskEdit& edit) {
    std::lock_guard lock(mutex_);
    if (!infos_.Enter(base, edit.slot + kMaskInfo, edit.info)) return false;
    if (flags_.Enter(base, edit.player + kMaskFlagsByte, edit.flags)) return true;
    infos_.Leave(base, edit.slot + kMaskInfo);
    return false;
  }
  void Leave(uint8_t* base, const MaskEdit& edit) {
    std::lock_guard lock(mutex_);
    infos_.Leave(base, edit.slot + kMaskInfo);
    flags_.Leave(base, edit.player + kMaskFlagsByte);
  }

 private:
  std::mutex mutex_;
  SharedEdit<uint32_t> infos_;
  SharedEdit<uint8_t> flags_;
};
MaskEdits mask_edits;

// What a mesh apply does: no game call (skip), the game's call with the mask edited, or
// the game's call as it stands (neither).
struct MaskApply {
  bool skip = false;
  std::optional<MaskEdit> edit;
};

MaskApply PlanMaskApply(PPCContext& ctx, uint8_t* base) {
  static qz7::LogBudget lines(256);
  const uint32_t player = ctx.r4.u32;
  if (InPartnerGearCall() || !AiAlphaOutfitEnabled() || !IsPlayer(base, player)) return {};
  const bool human = GuestByteAt(base, player + kBotByte) == 0;
  const bool bravo_slot = human == BravoModeOn();
  const std::optional<uint8_t> flags = mask_edits.Flags(base, player);
  const uint32_t slot = SlotObject(base, bravo_slot ? 0x18 : 0x08);
  const std::optional<uint32_t> info = mask_edits.Info(base, slot);
  if (!flags || ReadUsableGuestWordOrZero(base, slot) != kMaskSlotClass || !info) return {};
  const uint8_t new_flags = bravo_slot ? *flags & ~kNotBravoMaskBit : *flags | kNotBravoMaskBit;
  uint32_t mask_id = 0;
  const uint32_t new_info = bravo_slot ? BravoSlotMaskInfo(GuestCalls(ctx, 0x832EE030), base, mask_id) : *info;
  if (lines.Take()) {
    QZ7_LOG_WARN(
        "QZ7_CUTSCENE_MASK entity={:08X} mesh={:08X} player={:08X} soldier={:08X} {} flags={:02X}->{:02X} "
        "object={:08X} info={:08X}->{:08X} ai_mask={:08X}{}",
        ctx.r3.u32, ctx.r5.u32, player, SoldierOfPlayer(base, player), human ? "human" : "partner", *flags,
        new_flags, slot, *info, new_info, mask_id, new_info == 0 ? " skipped (default mesh kept)" : "");
  }
  if (new_info == 0) return {true, std::nullopt};
  return {false, MaskEdit{player, slot, new_info, new_flags}};
}

// The game's mesh apply with the edit in place where it can be made (the info and the
// flags, or neither), undone right after.
void ApplyWithMaskEdit(PPCContext& ctx, uint8_t* base, const MaskEdit& edit) {
  bool edited = false;
  qz7::GuardHookWork("sub_832EE030", [&] { edited = mask_edits.Enter(base, edit); });
  __imp__sub_832EE030(ctx, base);
  if (edited) qz7::GuardHookWork("sub_832EE030", [&] { mask_edits.Leave(base, edit); });
}

}  // namespace

std::atomic<bool> CutsceneMaskPhase{false};

ComponentState ReadComponentState(uint8_t* base, uint32_t soldier) {
  ComponentState state;
  for (const CurrentComponent& entry : CurrentComponents(base, soldier, kGearStampPair)) {
    const uint32_t component = entry.component;
    if (!IsUsableGuestRange(base, component, kGearComponentBytes) ||
        GuestWordAt(base, component) != kGearComponentClass ||
        ReadUsableGuestWordOrZero(base, GuestWordAt(base, component + 8)) != soldier) {
      continue;
    }
    state.component = component;
    state.enabled = GuestByteAt(base, component + 0xD29) != 0;
    state.profile_info = GuestWordAt(base, component + 0xD2C);
    const uint32_t mesh_component = FindSoldierComponent(base, soldier, 3);
    state.body = mesh_component != 0 ? ReadUsableGuestWordOrZero(base, mesh_component + 0x10) : 0;
    state.attached = state.profile_info != 0 && state.body != 0 && GuestByteAt(base, component + 0xD2A) != 0;
    break;
  }
  return state;
}

std::string HexWords(uint8_t* base, uint32_t address, uint32_t count) {
  std::string text;
  for (uint32_t i = 0; i < count; ++i)
    text += fmt::format(" +{:X}={:08X}", 4 * i, ReadUsableGuestWordOrZero(base, address + 4 * i));
  return text;
}

void RepairHumanGear(const GuestCalls& calls, uint8_t* base, uint32_t human, bool mission) {
  const ComponentState before = ReadComponentState(base, human);
  if (before.component == 0 || !before.enabled || mission || before.body != 0 || before.attached) return;
  const uint32_t caller_stack = calls.StackBelow(0);
  const uint32_t stack = calls.StackBelow(768);
  const uint32_t outfit_slot = SlotObject(base, 0x10);
  const std::optional<uint32_t> slot_number = ReadUsableGuestWord(base, outfit_slot + 4);
  if (ReadUsableGuestWordOrZero(base, outfit_slot) != kOutfitSlotClass || slot_number != 0u) return;
  const uint32_t outfit = ReadUsableGuestWordOrZero(base, outfit_slot + 0x20);
  const uint32_t owner = ReadUsableGuestWordOrZero(base, ReadUsableGuestWordOrZero(base, kPlayerManagerGlobal) + 0x20);
  if (owner == 0 || outfit == 0 ||
      calls.Call(__imp__sub_82EEB0A8, base, stack, {owner, ReadUsableGuestWordOrZero(base, outfit + 8)}) == 0) {
    if (profile_outfit_requests.Pass()) {
      calls.Call(__imp__sub_832F43C0, base, stack, {outfit_slot});
      QZ7_LOG_WARN("QZ7_QOL_GEAR human={:08X} profile outfit pending; requested slot 0", human);
    }
    return;
  }
  calls.Call(sub_83006B38, base, stack, {before.component, outfit});
  const ComponentState after = ReadComponentState(base, human);
  QZ7_LOG_WARN("QZ7_QOL_GEAR human={:08X} component={:08X} profile_info={:08X} body_after={:08X} attached={}", human,
               before.component, outfit, after.body, after.attached);
  if (after.body == 0) return;
  SetSoldierSkin(calls, base, human, BravoModeOn() ? 0x58 : 0x54);
  const uint32_t tattoo = ReadUsableGuestWordOrZero(base, SlotObject(base, 0x04) + 0x24);
  if (tattoo != 0 && ZeroUsableGuestWords(base, caller_stack - 512, 16)) {
    calls.Call(__imp__sub_832ED0F8, base, stack, {caller_stack - 512, tattoo, human});
  }
  const uint32_t mask_slot = SlotObject(base, 0x08);
  const uint32_t mask = ReadUsableGuestWordOrZero(base, mask_slot + kMaskInfo);
  if (ReadUsableGuestWordOrZero(base, mask_slot) == kMaskSlotClass && mask != 0) {
    calls.Call(__imp__sub_832ECDC0, base, stack, {mask_slot, mask, human});
  }
}

void DumpShaderComponents(uint8_t* base, uint32_t human, uint32_t partner) {
  const std::pair<const char*, uint32_t> soldiers[] = {{"human", human}, {"partner", partner}};
  for (const auto& [label, soldier] : soldiers) {
    if (soldier == 0 || !dumped_soldiers.InsertNew(soldier)) continue;
    std::string listing;
    const uint32_t component = FindSoldierComponent(base, soldier, 0, &listing);
    QZ7_LOG_WARN("QZ7_SHADERCOMP {} soldier={:08X}:{}", label, soldier, listing);
    if (component == 0) continue;
    QZ7_LOG_WARN("QZ7_SHADERCOMP {} component {:08X}:{}", label, component, HexWords(base, component, 24));
    const uint32_t slots = ReadUsableGuestWordOrZero(base, component + 0x10);
    QZ7_LOG_WARN("QZ7_SHADERCOMP {} slots {:08X}:{}", label, slots, HexWords(base, slots, 16));
    DumpShaderTextures(base, label, component);
  }
}

// The AI outfit request (r3 the manager, r4 the slot).
QZ7_HOOK(832E8958);
void sub_832E8958(PPCContext& ctx, uint8_t* base) {
  const uint32_t manager = ctx.r3.u32;
  const uint32_t slot = ctx.r4.u32;
  __imp__sub_832E8958(ctx, base);
  if (!AiAlphaOutfitEnabled() || slot != 0 || InPartnerGearCall()) return;
  qz7::GuardHookWork(__func__, [&] {
    std::unique_lock gear(PartnerGearMutex, std::try_to_lock);
    if (!gear.owns_lock()) return;
    const GuestCalls calls(ctx, 0x832E8958);
    const uint32_t record = GetAiCustomizeRecord(calls, base);
    if (record == 0 || !IsUsableGuestRange(base, record + 0x4C, 0x1C)) return;
    const uint32_t outfit = GuestWordAt(base, record + 0x50);
    const uint32_t tattoo = GuestWordAt(base, record + 0x64);
    // Both Bravo fields take the Alpha values, or neither.
    const GuestWriteRecord::Write alpha_values[] = {{record + 0x50, GuestWordAt(base, record + 0x4C)},
                                                    {record + 0x64, GuestWordAt(base, record + 0x60)}};
    GuestWriteRecord bravo_fields;
    if (BravoModeOn() &&
        !qz7::StoredOrLogged(bravo_fields.StoreAll(base, alpha_values), "AI customisation fields", record + 0x50)) {
      return;
    }
    {
      const PartnerGearCallScope scope;
      calls.Call(__imp__sub_832E8958, base, calls.StackBelow(512), {manager, 1});
    }
    StoreGuestWord(base, record + 0x50, outfit);
    StoreGuestWord(base, record + 0x64, tattoo);
    QZ7_LOG_WARN("QZ7_AI_OUTFIT slot 1 applied with Alpha defaults, manager={:08X}:{}", manager,
                 SlotManagerWords(base, manager));
  });
}

// The player query of the cutscene mask code.
QZ7_HOOK(82FAB258);
void sub_82FAB258(PPCContext& ctx, uint8_t* base) {
  __imp__sub_82FAB258(ctx, base);
  if (!HidingPartnerFlags()) return;
  qz7::GuardHookWork(__func__, [&] {
    const uint32_t player = ctx.r3.u32;
    if (!IsPlayer(base, player)) return;
    const uint8_t flag = GuestByteAt(base, player + kPaiByte);
    if (flag != 0 && qz7::StoreGuestByte(base, player + kPaiByte, 0)) hidden_partner_flags.Get().push_back({player, flag});
  });
}

// The cutscene mask handler (the event at r4 + 4).
QZ7_HOOK(832F3F28);
void sub_832F3F28(PPCContext& ctx, uint8_t* base) {
  static qz7::LogBudget lines(256);
  bool hiding = false;
  qz7::GuardHookWork(__func__, [&] {
    if (InPartnerGearCall() || HidingPartnerFlags() || !AiAlphaOutfitEnabled()) return;
    const uint32_t event = ReadUsableGuestWordOrZero(base, ctx.r4.u32 + 4);
    if (event != kEventMask && event != kEventMaskPhase) return;
    if (lines.Take()) QZ7_LOG_WARN("QZ7_CUTSCENE_MASK handler entity={:08X} event={:08X}", ctx.r3.u32, event);
    if (event == kEventMaskPhase) CutsceneMaskPhase.store(true);
    hiding = true;
  });
  if (!hiding) {
    __imp__sub_832F3F28(ctx, base);
    return;
  }
  hide_partner_flags.Set(reinterpret_cast<void*>(uintptr_t{1}));
  __imp__sub_832F3F28(ctx, base);
  hide_partner_flags.Set(nullptr);
  qz7::GuardHookWork(__func__, [&] { RestoreHiddenPartnerFlags(base); });
}

// The cutscene mask's mesh apply.
QZ7_HOOK(832EE030);
void sub_832EE030(PPCContext& ctx, uint8_t* base) {
  MaskApply apply;
  qz7::GuardHookWork(__func__, [&] { apply = PlanMaskApply(ctx, base); });
  if (apply.skip) return;
  if (!apply.edit) return __imp__sub_832EE030(ctx, base);
  ApplyWithMaskEdit(ctx, base, *apply.edit);
}

// The nametag role (r3 the player; r3 on return 1 when it shows as Alpha).
QZ7_HOOK(834ABB58);
void sub_834ABB58(PPCContext& ctx, uint8_t* base) {
  const uint32_t player = ctx.r3.u32;
  __imp__sub_834ABB58(ctx, base);
  if (!BravoModeOn() || InPartnerGearCall()) return;
  qz7::GuardHookWork(__func__, [&] {
    const std::optional<uint8_t> pai = ReadUsableGuestByte(base, player + kPaiByte);
    const std::optional<uint8_t> bot = ReadUsableGuestByte(base, player + kBotByte);
    if (!pai || (bot.value_or(0) != 0 && *pai == 0)) return;
    const uint32_t before = ctx.r3.u32;
    ctx.r3.u64 = *pai != 0 ? 1 : 0;
    if (logged_nametags.InsertNew(player)) {
      QZ7_LOG_WARN("QZ7_NAMETAG player={:08X} {} alpha {} -> {}", player, *pai != 0 ? "partner" : "human", before,
                   ctx.r3.u32);
    }
  });
}
