#pragma once

#include <rex/ppc_context.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/customization_catalog.h"
#include "role_observer/role_observer.h"
#include "soldier_observer/soldier_observer.h"
#include "toolkit/guest_access.h"
#include "toolkit/thread_slot.h"

// Partner gear: the launcher's selection for the AI partner (partner-equipment.ini), the
// game's gear assets for it and their loading, and the soldier components and skin the
// gear is applied to.

// Reads of the usable policy (guest_access.h) for the gear code.
inline std::optional<uint8_t> ReadUsableGuestByte(uint8_t* base, uint32_t address) {
  if (!IsUsableGuestRange(base, address, 1)) return std::nullopt;
  return GuestByteAt(base, address);
}
inline std::optional<uint16_t> ReadUsableGuestHalf(uint8_t* base, uint32_t address) {
  if (!IsUsableGuestRange(base, address, 2)) return std::nullopt;
  return static_cast<uint16_t>(GuestByteAt(base, address) << 8 | GuestByteAt(base, address + 1));
}
// Zeroes `words` usable guest words (a scratch block for a game call), all or none; false
// when they cannot all be stored now.
inline bool ZeroUsableGuestWords(uint8_t* base, uint32_t address, uint32_t words) {
  if (address < qz7::kUsableGuestBegin || uint64_t{address} + 4 * words > qz7::kUsableGuestEnd) return false;
  const std::vector<uint32_t> zeros(words, 0);
  return qz7::StoredOrLogged(qz7::StoreGuestWords(base, address, zeros), "scratch words", address);
}

// The game functions a hook's gear code reaches, called on behalf of that hook: each call
// runs on a copy of the hook's registers with r1 and the arguments set per call and LR
// the hook's own guest address (the game does not make these calls itself); the hook's
// registers stay as they were.
class GuestCalls {
 public:
  GuestCalls(const PPCContext& ctx, GuestAddress hook) : ctx_(ctx), hook_(hook) {}
  // r1 = stack, r3, r4, ... = arguments; the callee's r3 (low 32 bits).
  uint32_t Call(GuestFunction function, uint8_t* base, uint32_t stack, std::initializer_list<uint32_t> arguments) const;
  // r1 lowered by `bytes`.
  uint32_t StackBelow(uint32_t bytes) const { return ctx_.r1.u32 - bytes; }

 private:
  const PPCContext& ctx_;
  GuestAddress hook_;
};

// The launcher's selection: an id of 0 keeps the game's own choice for that kind.
struct PartnerGearSelection {
  bool loaded = false;  // set only by a successful ReloadPartnerEquipment
  uint32_t mask = 0;
  uint32_t outfit = 0;
  uint32_t tattoo = 0;
};

// The module's selection, replaced as one unit; readers on any thread get a consistent
// copy (a sequence counter around the writes).
class PartnerEquipmentStore {
 public:
  [[gnu::always_inline]] PartnerGearSelection Load() const {
    for (;;) {
      const uint32_t before = sequence_.load(std::memory_order_acquire);
      PartnerGearSelection selection{loaded_.load(std::memory_order_relaxed), mask_.load(std::memory_order_relaxed),
                                     outfit_.load(std::memory_order_relaxed), tattoo_.load(std::memory_order_relaxed)};
      std::atomic_thread_fence(std::memory_order_acquire);
      if (before % 2 == 0 && sequence_.load(std::memory_order_relaxed) == before) return selection;
    }
  }
  void Store(const PartnerGearSelection& selection);
  // Clears the loaded flag; true when a selection was loaded.
  bool Drop();

 private:
  std::mutex writers_;
  std::atomic<uint32_t> sequence_{0};  // odd while a write is under way
  std::atomic<bool> loaded_{false};
  std::atomic<uint32_t> mask_{0};
  std::atomic<uint32_t> outfit_{0};
  std::atomic<uint32_t> tattoo_{0};
};
extern PartnerEquipmentStore PartnerEquipment;

// The catalogue's rows of each kind: the accepted ids besides 0.
std::span<const CustomizationItem> CatalogMasks();
std::span<const CustomizationItem> CatalogOutfits();
std::span<const CustomizationItem> CatalogTattoos();
bool IsAcceptedGearId(std::span<const CustomizationItem> kind, uint32_t id);

// The file QZ7_PARTNER_CONFIG names, made absolute; empty without the variable.
std::wstring PartnerConfigPath();
// Reads the selection into PartnerEquipment; false (keeping the old one) when the file
// is missing or any value is not 0 or an id of its kind as a plain decimal number.
bool ReloadPartnerEquipment();
// One key of section "equipment": true with the id when it is valid for `kind`.
bool ReadEquipmentId(const std::wstring& path, const wchar_t* key, std::span<const CustomizationItem> kind,
                     uint32_t& id);
// Last-write time of the selection file; 0 without the variable or the file.
uint64_t PartnerConfigWriteTime();
// QZ7_AI_ALPHA_OUTFIT (read once) or ausruestung_ladefix.
bool AiAlphaOutfitEnabled();

// Set (non-null) while this thread runs the partner-gear code's guest calls: the gear
// hooks do nothing then, so the game functions called never re-enter them.
extern const qz7::ThreadWord PartnerGearCallWord;
inline bool InPartnerGearCall() { return PartnerGearCallWord.Get() != nullptr; }
// Sets InPartnerGearCall for its lifetime.
class PartnerGearCallScope {
 public:
  PartnerGearCallScope() : outer_(PartnerGearCallWord.Get()) {
    PartnerGearCallWord.Set(reinterpret_cast<void*>(uintptr_t{1}));
  }
  ~PartnerGearCallScope() { PartnerGearCallWord.Set(outer_); }
  PartnerGearCallScope(const PartnerGearCallScope&) = delete;
  PartnerGearCallScope& operator=(const PartnerGearCallScope&) = delete;

 private:
  void* outer_;
};

// The game's gear objects.
inline constexpr uint32_t kPlayerManagerGlobal = 0x841350DC;
inline constexpr uint32_t kGearSlotManagerGlobal = 0x841BC770;
inline constexpr uint32_t kMaskSlotClass = 0x82AA9AD8;
inline constexpr uint32_t kOutfitSlotClass = 0x82AA9A90;
inline constexpr uint32_t kTattooSlotClass = 0x82AA9B30;

// The AI customisation record (the game's sub_832EB590), or 0.
uint32_t GetAiCustomizeRecord(const GuestCalls& calls, uint8_t* base);
// The game's asset for a gear id (0: none) and whether it is resident.
uint32_t LookupGearAsset(const GuestCalls& calls, uint8_t* base, uint32_t stack, uint32_t id, bool& resident);

// The ids the partner wears: the selection's where loaded and non-zero, else the
// record's defaults of the role the human does not play.
struct GearIds {
  uint32_t outfit = 0;
  uint32_t tattoo = 0;
  uint32_t mask = 0;
};
GearIds ResolveGearIds(uint8_t* base, uint32_t record);
// LookupGearAsset of each of the three ids.
struct GearAsset {
  uint32_t asset = 0;
  bool resident = false;
  explicit operator bool() const { return asset != 0; }
};
struct GearAssets {
  GearAsset outfit, tattoo, mask;
};
GearAssets LookupGearAssets(const GuestCalls& calls, uint8_t* base, uint32_t stack, const GearIds& ids);

// One kind's slot-1 request: where its slot object and record field lie, and its getter.
struct GearRequest {
  uint32_t slot_offset;   // in the slot manager
  uint32_t slot_class;    // the slot object's class word
  uint32_t field_offset;  // the record's Bravo field of the kind
  GuestFunction getter;
  const char* label;
};
extern const GearRequest kMaskRequest;
extern const GearRequest kOutfitRequest;
extern const GearRequest kTattooRequest;
// Makes the game start loading the asset of `id` through the kind's slot-1 object: the
// record's field holds the id while the getter runs; its line only when `logged`. Called
// with the gear mutex held.
void RequestThroughSlot1(const GuestCalls& calls, uint8_t* base, uint32_t stack, uint32_t record,
                         const GearRequest& request, uint32_t id, bool logged = true);

// Requests of one kind: every 4 s, every 15 s from the 8th on, and with
// ausruestung_ladefix off no more than 8.
class RequestLimiter {
 public:
  bool Allow();

 private:
  uint64_t last_tick_ = 0;
  uint32_t requests_ = 0;
};

// Between levels, on the game's main thread: asks the game to load the partner's gear
// (the stick-read override calls this on every call).
void MaybePreloadPartnerBundles(PPCContext& ctx, uint8_t* base);
// What the preload waits for: the key it works for (the soldier pair, the mission look,
// the selection, the mission flag and Bravo mode) and the tick of its next attempt (~0
// once everything is loaded).
struct PreloadWait {
  uint64_t key = 0;
  uint64_t next_attempt = 0;
};
// The partner wears a mission's look: the scavenge customisation or level, or the tutorial.
[[gnu::always_inline]] inline bool InMissionLook() {
  return ScavengeCustomizeActive.load() || ScavengeLevel.load() || TutorialSpawn.load();
}
// What the preload works for: the soldier pair, the mission look, the selection, the
// mission flag and Bravo mode.
[[gnu::always_inline]] inline uint64_t PreloadKey(const PartnerGearSelection& selection, bool mission,
                                                  bool swapped) {
  const uint32_t situation = (SoldierPairRevision.load() * 3635633u ^ LookGeneration.load()) << 8;
  uint64_t key = situation;
  if (selection.loaded) {
    const uint32_t gear = (selection.tattoo * 31u) ^ selection.outfit ^ (selection.mask * 131u);
    key |= 2 | uint64_t{gear} << 32;
  }
  key += mission ? 4 : 0;
  return key | (swapped ? 1 : 0);
}
// The preload's key as things stand now (the gear gate asks it on every call).
[[gnu::always_inline]] inline uint64_t PartnerPreloadKey() {
  return PreloadKey(PartnerEquipment.Load(), InMissionLook(), (BravoMode.load() & 1) != 0);
}
// One preload attempt; called with the gear mutex held and InPartnerGearCall set.
PreloadWait PreloadPartnerBundles(const GuestCalls& calls, uint8_t* base, uint64_t now);

// Soldier components: the table at the soldier's +0x1C with its current entries.
// The first current component whose mesh has a kind of at least `minimum_kind` (not 255);
// with `listing`, every current entry is described into it.
uint32_t FindSoldierComponent(uint8_t* base, uint32_t soldier, uint8_t minimum_kind, std::string* listing = nullptr);
// The current entries {index, component} of the soldier's table by the stamp pair at
// `stamp_pair` (low and high u16), at most 64; none unless the soldier is flagged ready.
struct CurrentComponent {
  uint32_t index;
  uint32_t component;
};
std::vector<CurrentComponent> CurrentComponents(uint8_t* base, uint32_t soldier, uint32_t stamp_pair);
inline constexpr uint32_t kSkinStampPair = 0x8428B814;

// The partner soldier that last received the skin of its customisation asset; 0 before.
extern std::atomic<uint32_t> SkinnedPartner;
// Makes the game apply the skin stored at `skin_offset` of the customisation asset to the
// soldier's mesh component; the caller's registers stay as they were.
bool SetSoldierSkin(const GuestCalls& calls, uint8_t* base, uint32_t soldier, uint32_t skin_offset);

// The partner-gear code's mutex: the gear window and the preload hold it while they call
// the game; others only try it.
extern std::recursive_mutex PartnerGearMutex;

// A soldier's gear component (class 0x82A45948, owned by the soldier) by the gear stamp
// pair, with its profile info, the body (the mesh of its loaded mesh component) and
// whether the profile outfit is attached.
struct ComponentState {
  uint32_t component = 0;
  uint32_t profile_info = 0;
  uint32_t body = 0;
  bool enabled = false;
  bool attached = false;
};
ComponentState ReadComponentState(uint8_t* base, uint32_t soldier);
// " +{offset}={word}" for each of `count` words (0 where unreadable).
std::string HexWords(uint8_t* base, uint32_t address, uint32_t count);
// Up to 64 printable characters (32 to 126) of the text at the address.
std::string PrintableName(uint8_t* base, uint32_t address);
// Puts the human's profile outfit back (with skin, tattoo and mask) when the game left
// the enabled gear component without a body; outside missions. InPartnerGearCall set.
void RepairHumanGear(const GuestCalls& calls, uint8_t* base, uint32_t human, bool mission);
// Once per soldier (at most 256): its components, slots and dynamic shader textures.
void DumpShaderComponents(uint8_t* base, uint32_t human, uint32_t partner);
// The cutscene handler has run its mask event; cleared by the gear window when the
// mission look changes.
extern std::atomic<bool> CutsceneMaskPhase;

// The gear window (the quality-of-life gear fix on, the game's main thread) or the client
// thread's check (fix off): checks the partner's and the human's gear and applies what is
// missing. Called by the gear gate of the player-scope hook.
void Qz7UpdateEquipment(PPCContext& ctx, uint8_t* base, bool on_window);
// The gear gate of the player-scope hook (sub_82FAAC18), after its play observation:
// `entry` holds the hook's r3 and LR on entry, `now` the observation's clock read (one
// register each, so the hook ends in a jump to the gate).
struct GateEntry {
  uint32_t receiver;
  uint32_t caller;
};
void PartnerGearGate(PPCContext& ctx, uint8_t* base, GateEntry entry, uint64_t now);
// A press of the key since the last poll while this process's window is in front.
bool PollKeyPress(int virtual_key, bool& was_down);

// Hooks.
void sub_832E8958(PPCContext& ctx, uint8_t* base);  // AI outfit request: both slots
void sub_82FAB258(PPCContext& ctx, uint8_t* base);  // player query: partner flags hidden in cutscenes
void sub_832F3F28(PPCContext& ctx, uint8_t* base);  // cutscene mask handler
void sub_832EE030(PPCContext& ctx, uint8_t* base);  // cutscene mask mesh apply
void sub_834ABB58(PPCContext& ctx, uint8_t* base);  // nametag role
void sub_830E4F38(PPCContext& ctx, uint8_t* base);  // level load (trace)
void sub_832F13C8(PPCContext& ctx, uint8_t* base);  // soldier skin update
