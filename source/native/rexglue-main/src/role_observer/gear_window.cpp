// The partner gear window: inside the game's per-frame player code, checks of the
// partner's and the human's gear that apply what is missing, concentrated in a window that
// opens when the game situation changes (or, without the gear fix, a slower check on the
// game's client thread).

#include <rex/kernel.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "toolkit/hook_toolkit.h"
#include "qol/qol_fixes.h"
#include "qz7_main_translated.h"
#include "role_observer/role_observer.h"
#include "role_observer/gear.h"
#include "soldier_observer/soldier_observer.h"

namespace {

constexpr GuestAddress kPlayerScopeHook = 0x82FAAC18;  // the caller of the gear window
constexpr uint32_t kPlayerClassWord = 0x82A3F850;
constexpr uint32_t kArmSkinKey = 0x79;  // F10

constexpr uint64_t kFileCheckMs = 2000;
constexpr uint64_t kFastCheckMs = 250;
constexpr uint64_t kSlowCheckMs = 1000;
constexpr uint64_t kFastChecksForMs = 5000;
constexpr uint64_t kCloseAfterCompleteMs = 4000;
constexpr uint64_t kLongestWindowMs = 29999;
constexpr uint64_t kClientCheckMs = 1000;
constexpr uint64_t kGatedLineMs = 10000;
constexpr uint64_t kSkinSlotTraceMs = 5000;
constexpr uint64_t kScavengeStageWaitMs = 3000;

// Everything below is guarded by PartnerGearMutex.

struct GearWindow {
  bool key_recorded = false;
  bool open = false;
  uint64_t key = 0;
  uint64_t open_tick = 0;
  uint64_t next_check = 0;
  bool complete = false;
};
GearWindow window;

struct SelectionWatch {
  uint64_t next_file_check = 0;
  uint64_t last_seen_write = 0;
  std::atomic<uint32_t> revision{0};  // also read by ClosedWindowWait::Holds
  uint64_t write_at_load = 0;
};
SelectionWatch watch;

uint32_t last_applied_switch = 0xFFFFFFFF;

struct PartnerApplyState {
  uint32_t partner = 0;
  uint32_t component = 0;
  uint32_t body = 0;
  bool body_was_missing = false;
  RequestLimiter outfit_requests;
  RequestLimiter tattoo_requests;
  RequestLimiter mask_requests;
  bool outfit_applied = false;
  bool skin_applied = false;
  bool tattoo_applied = false;
  bool mask_applied = false;
  bool mask_resident = false;
};
PartnerApplyState applied;

struct CheckLine {
  uint32_t human, human_component, human_body;
  bool human_enabled;
  uint32_t partner, partner_component, partner_body;
  bool partner_enabled, mission;
  bool operator==(const CheckLine&) const = default;
};

struct GearState {
  uint32_t look_revision_seen = 0;
  uint64_t partner_spawn_tick = 0;
  uint32_t skinned_human = 0;
  bool arm_skin_alpha = false;
  bool arm_key_down = false;
  uint64_t next_client_check = 0;
  uint64_t last_gear_check = 0;
  uint64_t next_gated_line = 0;
  uint64_t next_skin_slot_trace = 0;
  bool check_line_logged = false;
  CheckLine check_line{};
  uint64_t checks = 0;
  uint64_t total_us = 0;
  uint64_t max_us = 0;
};
GearState state;

std::atomic<uint8_t> scope_lines_logged{0};  // a bit per (main thread, receiver class) seen

// The receiver's class word when its four bytes are usable and readable: the gate reads
// it on every call, so it is loaded without a region query, by a load that cannot fault.
std::optional<uint32_t> ReceiverClassWord(uint8_t* base, uint32_t receiver) {
  uint32_t word = 0;
  if (!FaultTolerantGuestObject(base, receiver, 4).Word(0, &word)) return std::nullopt;
  return word;
}

bool BravoModeOn() { return (BravoMode.load() & 1) != 0; }
bool SkinBravoSwitch() {
  static const bool skin_bravo = qz7::EnvPresent(L"QZ7_SKIN_BRAVO");
  return skin_bravo;
}
bool AiAlphaOutfitSwitch() {
  static const bool alpha_outfit = qz7::EnvPresent(L"QZ7_AI_ALPHA_OUTFIT");
  return alpha_outfit;
}
bool RoleTraceSwitch() {
  static const bool trace = qz7::EnvPresent(L"QZ7_ROLE_TRACE");
  return trace;
}
// The gear code has something to apply at all.
bool GearCodeEnabled() { return AiAlphaOutfitEnabled() || (SkinBravoSwitch() && BravoModeOn()); }

// The time of one check; counted ones add to the totals, every 30th logs them.
class CheckTimer {
 public:
  CheckTimer() : start_ns_(Nanoseconds()) {}
  ~CheckTimer() {
    if (!counted_) return;
    const uint64_t elapsed_us = (Nanoseconds() - start_ns_) / 1000;
    ++state.checks;
    state.total_us += elapsed_us;
    state.max_us = std::max(state.max_us, elapsed_us);
    if (state.checks % 30 == 0) {
      QZ7_LOG_WARN("QZ7_QOL_GEAR_TIMING checks={} mean_us={} max_us={} total_us={}; active check cost, not FPS percent",
                   state.checks, state.total_us / state.checks, state.max_us, state.total_us);
    }
  }
  CheckTimer(const CheckTimer&) = delete;
  CheckTimer& operator=(const CheckTimer&) = delete;
  void Count() { counted_ = true; }

 private:
  static uint64_t Nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  uint64_t start_ns_;
  bool counted_ = false;
};

[[gnu::always_inline]] inline uint64_t WindowKey() {
  return uint64_t{PlayerSpawnCount.load() & 0xFFFF} << 48 | uint64_t{LookGeneration.load() & 0xFFFF} << 32 |
         uint64_t{SoldierPairRevision.load() & 0xFFFF} << 16 | uint64_t{watch.revision.load() & 0x3FFF} << 2 |
         uint64_t{PartnerGearActive.load() & 1u} << 1 | (CutsceneMaskPhase.load() ? 1 : 0);
}

// What a closed window waits for: a new window key or preload key, or the tick of its next
// file check or preload attempt. Kept by the window path under the gear mutex and read
// by its next calls before they try the mutex, so the calls that find nothing due take
// no lock; only the game's main guest thread runs that path.
class ClosedWindowWait {
 public:
  void Set(uint64_t window_key, const PreloadWait& preload, uint64_t next_file_check) {
    window_key_.store(window_key, std::memory_order_relaxed);
    preload_key_.store(preload.key, std::memory_order_relaxed);
    until_.store(std::min(preload.next_attempt, next_file_check), std::memory_order_relaxed);
    closed_.store(true, std::memory_order_release);
  }
  void Clear() { closed_.store(false, std::memory_order_relaxed); }
  [[gnu::always_inline]] bool Holds(uint64_t now) const {
    return closed_.load(std::memory_order_acquire) && now < until_.load(std::memory_order_relaxed) &&
           WindowKey() == window_key_.load(std::memory_order_relaxed) &&
           PartnerPreloadKey() == preload_key_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> window_key_{0};
  std::atomic<uint64_t> preload_key_{0};
  std::atomic<uint64_t> until_{0};
};
ClosedWindowWait closed_window;

void ClearApplyState() { applied = PartnerApplyState{}; }

// The entries between the words +0x1CC and +0x1D0 of the human's weapon holder (+0x564).
uint32_t HumanWeapons(uint8_t* base, uint32_t human) {
  const uint32_t holder = ReadUsableGuestWordOrZero(base, human + 0x564);
  const int64_t bytes =
      int64_t{ReadUsableGuestWordOrZero(base, holder + 0x1D0)} - ReadUsableGuestWordOrZero(base, holder + 0x1CC);
  return bytes < 0 || bytes > 255 ? 0 : static_cast<uint32_t>(bytes / 4);
}

std::string AssetName(uint8_t* base, uint32_t asset) { return ReadObjectName(base, asset); }

// The selection follows the partner-gear switch and the file's write time; true when a
// selection was (re)loaded or dropped.
bool FollowSelection() {
  const uint32_t active = PartnerGearActive.load() & 1u;
  bool changed = false;
  if (active != last_applied_switch) {
    last_applied_switch = active;
    if (active != 0) {
      watch.write_at_load = PartnerConfigWriteTime();
      changed = ReloadPartnerEquipment();
    } else {
      changed = PartnerEquipment.Drop();
    }
  } else if (active != 0) {
    const uint64_t written = PartnerConfigWriteTime();
    if (written != watch.write_at_load) {
      watch.write_at_load = written;
      changed = ReloadPartnerEquipment();
    }
  }
  if (changed) {
    ClearApplyState();
    const PartnerGearSelection selection = PartnerEquipment.Load();
    QZ7_LOG_WARN("QZ7_PARTNER_EQUIPMENT F6 active={} mask={} outfit={} tattoo={}", selection.loaded ? 1 : 0,
                 selection.mask, selection.outfit, selection.tattoo);
  }
  return changed;
}

void SkinHumanArms(const GuestCalls& calls, uint8_t* base, uint32_t human) {
  if (!SkinBravoSwitch()) return;
  if (PollKeyPress(kArmSkinKey, state.arm_key_down)) {
    state.arm_skin_alpha = !state.arm_skin_alpha;
    state.skinned_human = 0;
    QZ7_LOG_WARN("QZ7_SKIN F10: human arm skin -> {}", state.arm_skin_alpha ? "Alpha" : "Bravo");
  }
  if (!BravoModeOn() || human == 0 || human == state.skinned_human) return;
  if (SetSoldierSkin(calls, base, human, state.arm_skin_alpha ? 0x54 : 0x58)) state.skinned_human = human;
}

void TraceSkinSlots(uint8_t* base, uint64_t now, uint32_t human, uint32_t partner) {
  if (!RoleTraceSwitch() || now < state.next_skin_slot_trace) return;
  state.next_skin_slot_trace = now + kSkinSlotTraceMs;
  const std::pair<const char*, uint32_t> soldiers[] = {{"human", human}, {"partner", partner}};
  for (const auto& [label, soldier] : soldiers) {
    const uint32_t component = FindSoldierComponent(base, soldier, 3);
    const uint32_t block = component != 0 ? ReadUsableGuestWordOrZero(base, component + 0x10) : 0;
    QZ7_LOG_WARN("QZ7_SKIN slots {} soldier={:08X} block={:08X}:{}", label, soldier, block, HexWords(base, block, 20));
  }
}

struct MissionLook {
  bool mission;
  bool mask_allowed;
  bool stage_done;  // J: the scavenge stage has come where a scavenge level waits for it
};

// The game's gear pieces and the partner's that are missing, applied in order.
void ApplyPartnerGear(const GuestCalls& calls, uint8_t* base, bool on_window, uint32_t human, uint32_t partner,
                      bool look_changed, const MissionLook& look) {
  const PartnerGearCallScope scope;
  const uint32_t stack = calls.StackBelow(512);
  if (look_changed && look.mission) {
    for (const uint32_t soldier : {human, partner}) {
      const uint32_t component = calls.Call(__imp__sub_83061C00, base, stack, {soldier, 0});
      if (component == 0) continue;
      QZ7_LOG_WARN("QZ7_SCAVENGE_COMPONENT soldier={:08X} component={:08X} revision={} meshes:{} outfit:{}", soldier,
                   component, LookGeneration.load(), HexWords(base, component + 0x160, 3),
                   HexWords(base, component + 0xD28, 3));
    }
  }
  const uint32_t record = GetAiCustomizeRecord(calls, base);
  const GearIds ids = ResolveGearIds(base, record);
  const auto [outfit, tattoo, mask] = LookupGearAssets(calls, base, stack, ids);
  const bool outfit_resident = outfit.resident;
  const bool tattoo_resident = tattoo.resident;
  const bool mask_resident = mask.resident;
  if (mask_resident) {
    applied.mask_resident = true;
  } else if (mask && applied.mask_requests.Allow()) {
    RequestThroughSlot1(calls, base, stack, record, kMaskRequest, ids.mask);
  }
  if (!outfit_resident && !look.mission && applied.outfit_requests.Allow()) {
    RequestThroughSlot1(calls, base, stack, record, kOutfitRequest, ids.outfit);
  }
  if (!tattoo_resident && applied.tattoo_requests.Allow()) {
    RequestThroughSlot1(calls, base, stack, record, kTattooRequest, ids.tattoo);
  }
  if (outfit_resident && !applied.outfit_applied && !look.mission) {
    const uint32_t component = calls.Call(__imp__sub_83061C00, base, stack, {partner, 0});
    if (component != 0) {
      calls.Call(sub_83006B38, base, stack, {component, outfit.asset});
      const ComponentState after = ReadComponentState(base, partner);
      applied.outfit_applied = on_window ? after.attached : true;
      QZ7_LOG_WARN("QZ7_AI_OUTFIT outfit '{}' apply invoked on partner {:08X}; body={:08X} attached={}",
                   AssetName(base, outfit.asset), partner, after.body, after.attached);
    }
  }
  const bool outfit_done = applied.outfit_applied || look.mission;
  if (outfit_done && !applied.skin_applied) {
    applied.skin_applied = SetSoldierSkin(calls, base, partner, BravoModeOn() ? 0x54 : 0x58);
    if (applied.skin_applied) QZ7_LOG_WARN("QZ7_AI_OUTFIT skin set on partner {:08X}", partner);
  }
  const uint32_t scratch = calls.StackBelow(256);
  if (outfit_done && !applied.tattoo_applied && tattoo_resident && FindSoldierComponent(base, partner, 2) != 0 &&
      ZeroUsableGuestWords(base, scratch, 16)) {
    calls.Call(__imp__sub_832ED0F8, base, stack, {scratch, tattoo.asset, partner});
    applied.tattoo_applied = true;
    QZ7_LOG_WARN("QZ7_AI_OUTFIT tattoo '{}' applied to partner {:08X}", AssetName(base, tattoo.asset), partner);
  }
  const uint32_t mask_slot =
      ReadUsableGuestWordOrZero(base, ReadUsableGuestWordOrZero(base, kGearSlotManagerGlobal) + 0x18);
  if (outfit_done && look.mask_allowed && !applied.mask_applied && applied.mask_resident &&
      ReadUsableGuestWordOrZero(base, mask_slot) == kMaskSlotClass && mask) {
    calls.Call(__imp__sub_832ECDC0, base, stack, {mask_slot, mask.asset, partner});
    applied.mask_applied = true;
    QZ7_LOG_WARN("QZ7_PARTNER_EQUIPMENT mask apply invoked id={} partner={:08X}", ids.mask, partner);
  }
}

// Outfit (or the mission's), skin, tattoo and the mask as far as it may be worn.
bool PiecesApplied(const MissionLook& look) {
  const bool outfit_done = applied.outfit_applied || look.mission;
  if (!outfit_done || !applied.skin_applied || !applied.tattoo_applied) return false;
  return look.mask_allowed ? applied.mask_applied : applied.mask_resident;
}

// One check; its result is whether the gear is complete (for the window).
bool RunCheck(const GuestCalls& calls, uint8_t* base, bool on_window, uint64_t now, CheckTimer& timer) {
  uint32_t human = 0;
  uint32_t partner = 0;
  if (!FindHumanAndPartnerSoldiers(base, human, partner)) {
    ClearApplyState();
    return false;
  }
  if (on_window) timer.Count();
  const uint32_t revision = LookGeneration.load();
  const bool look_changed = revision != state.look_revision_seen;
  if (look_changed) {
    state.look_revision_seen = revision;
    CutsceneMaskPhase.store(false);
    ClearApplyState();
    QZ7_LOG_WARN("QZ7_MISSION_LOOK revision={} scavenge={} mask_phase={}", revision, ScavengeCustomizeActive.load(),
                 ScavengeMaskVariant.load());
  }
  FollowSelection();
  if (look_changed) state.skinned_human = 0;
  SkinHumanArms(calls, base, human);
  TraceSkinSlots(base, now, human, partner);
  if (!AiAlphaOutfitEnabled()) return false;

  if (partner != applied.partner) {
    ClearApplyState();
    applied.partner = partner;
    state.partner_spawn_tick = now;
    QZ7_LOG_WARN("QZ7_MISSION_LOOK partner spawn scavenge_level={} human_weapons={}", ScavengeLevel.load(),
                 HumanWeapons(base, human));
  }
  if (ScavengeLevel.load() && !ScavengeCustomizeActive.load() &&
      now - state.partner_spawn_tick > kScavengeStageWaitMs) {
    ScavengeLevel.store(false);
    LookGeneration.fetch_add(1);
    QZ7_LOG_WARN("QZ7_MISSION_LOOK no Drogenlabor stage within 3 s of partner spawn -> normal gear");
  }
  if (RoleTraceSwitch()) DumpShaderComponents(base, human, partner);
  const bool scavenge = ScavengeCustomizeActive.load();
  const bool scavenge_level = ScavengeLevel.load();
  MissionLook look;
  look.mission = scavenge || scavenge_level || (on_window && TutorialSpawn.load());
  look.mask_allowed = !look.mission || ScavengeMaskVariant.load() || CutsceneMaskPhase.load();
  look.stage_done = !scavenge_level || scavenge;

  bool human_ok = true;
  if (on_window) {
    {
      const PartnerGearCallScope scope;
      RepairHumanGear(calls, base, human, look.mission);
    }
    const ComponentState p = ReadComponentState(base, partner);
    const ComponentState h = ReadComponentState(base, human);
    const CheckLine line{human, h.component, h.body, h.enabled, partner, p.component, p.body, p.enabled, look.mission};
    if (!state.check_line_logged || !(line == state.check_line)) {
      state.check_line_logged = true;
      state.check_line = line;
      QZ7_LOG_WARN(
          "QZ7_QOL_GEAR_CHECK human={:08X} component={:08X} body={:08X} enabled={} partner={:08X} component={:08X} "
          "body={:08X} enabled={} mission={}",
          human, h.component, h.body, h.enabled, partner, p.component, p.body, p.enabled, look.mission);
    }
    human_ok = look.mission || h.attached || h.component == 0 || h.body != 0 || !h.enabled;
    if (p.component == 0) return false;
    if (!look.mission && !p.enabled) return human_ok && look.stage_done;
    const bool component_changed = applied.component != 0 && applied.component != p.component;
    const bool body_changed = applied.body != 0 && applied.body != p.body;
    const bool missing = !look.mission && p.body == 0 && !p.attached;
    if (component_changed || body_changed || missing) {
      QZ7_LOG_WARN(
          "QZ7_QOL_GEAR partner={:08X} component={:08X} body={:08X} missing={} component_changed={} "
          "body_changed={}",
          partner, p.component, p.body, missing, component_changed, body_changed);
      if (!look.mission && (component_changed || missing)) applied.outfit_applied = false;
      applied.skin_applied = false;
      applied.tattoo_applied = false;
      applied.mask_applied = false;
    }
    applied.component = p.component;
    applied.body = p.body;
    if (missing) applied.body_was_missing = true;
    const bool own_gear_stays = !AiAlphaOutfitSwitch() && !BravoModeOn() && !PartnerEquipment.Load().loaded &&
                                !look.mission && !applied.body_was_missing;
    if (own_gear_stays) return human_ok && look.stage_done;
  }
  if (PiecesApplied(look)) return look.stage_done && human_ok;
  ApplyPartnerGear(calls, base, on_window, human, partner, look_changed, look);
  return look.stage_done && human_ok && PiecesApplied(look);
}

void Check(const GuestCalls& calls, uint8_t* base, bool on_window, uint64_t now) {
  CheckTimer timer;
  const bool complete = RunCheck(calls, base, on_window, now, timer);
  if (on_window) window.complete = complete;
}

// The window path: opens on a new key, checks while open, closes when done or late.
void RunWindow(const GuestCalls& calls, uint8_t* base, uint64_t now) {
  if (PartnerGearActive.load() != 0 && now >= watch.next_file_check) {
    watch.next_file_check = now + kFileCheckMs;
    const uint64_t written = PartnerConfigWriteTime();
    if (written != watch.last_seen_write) {
      watch.last_seen_write = written;
      watch.revision.fetch_add(1);
    }
  }
  PreloadWait preload;
  {
    const PartnerGearCallScope scope;
    preload = PreloadPartnerBundles(calls, base, now);
  }
  const uint64_t key = WindowKey();
  if (window.key_recorded && key != window.key) {
    QZ7_LOG_WARN("QZ7_QOL_GEAR_WINDOW open spawn={} revision={} soldiers={} f6={} mask_phase={} file={} tutorial={}",
                 PlayerSpawnCount.load(), LookGeneration.load(), SoldierPairRevision.load(), PartnerGearActive.load(),
                 CutsceneMaskPhase.load(), watch.revision.load(), TutorialSpawn.load());
  }
  if (!window.key_recorded || key != window.key) {
    window = GearWindow{true, true, key, now, 0, false};
    closed_window.Clear();
  }
  if (window.open) {
    const uint64_t age = now - window.open_tick;
    if (age <= kLongestWindowMs && !(window.complete && age >= kCloseAfterCompleteMs)) {
      if (now < window.next_check) return;
      window.next_check = now + (age < kFastChecksForMs && !window.complete ? kFastCheckMs : kSlowCheckMs);
      Check(calls, base, true, now);
      return;
    }
    window.open = false;
    QZ7_LOG_WARN("QZ7_QOL_GEAR_WINDOW closed after {} ms complete={}", age, window.complete);
  }
  closed_window.Set(key, preload, PartnerGearActive.load() != 0 ? watch.next_file_check : ~0ull);
}

void RunClientCheck(const GuestCalls& calls, uint8_t* base, uint64_t now) {
  if ((PartnerGearActive.load() & 1u) != last_applied_switch || (CutsceneMaskPhase.load() && !applied.mask_applied)) {
    state.next_client_check = 0;
  }
  if (now < state.next_client_check) return;
  state.next_client_check = now + kClientCheckMs;
  Check(calls, base, false, now);
}

void LogGatedLoop(uint64_t now) {
  if (now < state.next_gated_line || now - LastInPlayTick.load() > 999 || now - state.last_gear_check <= 3000) return;
  state.next_gated_line = now + kGatedLineMs;
  QZ7_LOG_WARN("QZ7_CLIENT_THREAD gear loop gated: current={} client={} bravo={}", GetCurrentThreadId(),
               ClientThreadId.load(), BravoModeOn());
}

}  // namespace

bool PollKeyPress(int virtual_key, bool& was_down) {
  if (!qz7::IsOwnProcessInFront()) {
    was_down = false;
    return false;
  }
  const bool down = qz7::IsKeyDown(virtual_key);
  const bool pressed = down && !was_down;
  was_down = down;
  return pressed;
}

void Qz7UpdateEquipment(PPCContext& ctx, uint8_t* base, bool on_window) {
  if (!GearCodeEnabled() || InPartnerGearCall()) return;
  const uint64_t now = qz7::TickCount();
  if (on_window && closed_window.Holds(now)) return;
  if (LocalCoopSwitch() || LocalCoopDetected.load() != 0) return;
  std::unique_lock gear(PartnerGearMutex, std::try_to_lock);
  if (!gear.owns_lock()) return;
  if (!on_window && GetCurrentThreadId() != ClientThreadId.load()) {
    LogGatedLoop(now);
    return;
  }
  state.last_gear_check = now;
  const GuestCalls calls(ctx, kPlayerScopeHook);
  if (on_window) {
    RunWindow(calls, base, now);
  } else {
    RunClientCheck(calls, base, now);
  }
}

namespace {

// The gate's work, out of line: the calls that find nothing to do do not pay for its frames.
[[gnu::noinline]] void UpdateEquipmentGuarded(PPCContext& ctx, uint8_t* base, bool on_window) {
  qz7::GuardHookWork("PartnerGearGate", [&] { Qz7UpdateEquipment(ctx, base, on_window); });
}

[[gnu::noinline]] void LogScopeLine(const rex::system::XThread* thread, bool guest, bool main, uint32_t receiver,
                                    uint32_t class_word, uint32_t caller, bool allowed) {
  QZ7_LOG_WARN("QZ7_QOL_GEAR_SCOPE guest={} main={} guest_id={} receiver={:08X} vt={:08X} caller={:08X} allowed={}",
               guest, main, thread != nullptr ? thread->thread_id() : 0, receiver, class_word, caller, allowed);
}

}  // namespace

namespace {

// What the gate does, once the first call has read the switches.
enum GateMode : uint8_t {
  kSwitchesUnread,
  kNoGearCode,   // gear fix off, and neither QZ7_AI_ALPHA_OUTFIT nor QZ7_SKIN_BRAVO: nothing can run
  kClientCheck,  // gear fix off: the client thread's check whenever the gear code may run
  kWindow,       // gear fix on: the window on the main guest thread
};
std::atomic<uint8_t> gate_mode{kSwitchesUnread};

[[gnu::noinline]] void ClientCheckGate(PPCContext& ctx, uint8_t* base) {
  if (GearCodeEnabled()) UpdateEquipmentGuarded(ctx, base, false);
}

// The first call: reads the switches into the mode.
[[gnu::noinline]] void FirstGate(PPCContext& ctx, uint8_t* base, GateEntry entry, uint64_t now) {
  static const bool load_fix = Qz7Qol().ausruestung_ladefix != 0;
  const bool gear_code_may_run = AiAlphaOutfitEnabled() || SkinBravoSwitch();
  gate_mode.store(load_fix ? kWindow : gear_code_may_run ? kClientCheck : kNoGearCode, std::memory_order_relaxed);
  PartnerGearGate(ctx, base, entry, now);
}

}  // namespace

namespace {

// The window path past its common call: logs the scope line of a (thread, receiver class)
// seen first, and opens and runs the window for the game's main guest thread with a player
// receiver, unless a closed window waits for nothing new.
[[gnu::noinline]] void ScopedWindowGate(PPCContext& ctx, uint8_t* base, GateEntry entry, uint64_t now) {
  const auto [receiver, caller] = entry;
  const rex::system::XThread* thread = rex::system::XThread::GetCurrentThread();
  const bool guest = thread != nullptr && thread->is_guest_thread();
  const bool main = thread != nullptr && thread->is_main_thread();
  const uint8_t logged = scope_lines_logged.load(std::memory_order_relaxed);
  const uint8_t lines_of_thread = main ? 0b1100 : 0b0011;
  if (!(guest && main) && (logged & lines_of_thread) == lines_of_thread) return;  // nothing left to do here
  const std::optional<uint32_t> class_word = ReceiverClassWord(base, receiver);
  const bool player = class_word == kPlayerClassWord;
  const bool allowed = guest && main && player;
  const uint8_t bit = static_cast<uint8_t>(1u << ((main ? 2 : 0) + (player ? 1 : 0)));
  if ((logged & bit) == 0 && (scope_lines_logged.fetch_or(bit, std::memory_order_relaxed) & bit) == 0) {
    LogScopeLine(thread, guest, main, receiver, class_word.value_or(0), caller, allowed);
  }
  if (allowed && !closed_window.Holds(now)) UpdateEquipmentGuarded(ctx, base, true);
}

constexpr uint8_t kMainPlayerLine = 0b1000;  // the scope line of the main thread with a player

// The window path. Its common call, the main guest thread with a player receiver whose line
// is logged and a closed window that waits for nothing new, ends here without a frame of
// the rest's.
[[gnu::noinline]] void WindowGate(PPCContext& ctx, uint8_t* base, GateEntry entry, uint64_t now) {
  const rex::system::XThread* thread = rex::system::XThread::GetCurrentThread();
  if (thread != nullptr && thread->is_guest_thread() && thread->is_main_thread() &&
      (scope_lines_logged.load(std::memory_order_relaxed) & kMainPlayerLine) != 0 &&
      ReceiverClassWord(base, entry.receiver) == kPlayerClassWord && closed_window.Holds(now)) {
    return;
  }
  ScopedWindowGate(ctx, base, entry, now);
}

}  // namespace

void PartnerGearGate(PPCContext& ctx, uint8_t* base, GateEntry entry, uint64_t now) {
  const uint8_t mode = gate_mode.load(std::memory_order_relaxed);
  if (mode == kWindow) return WindowGate(ctx, base, entry, now);
  if (mode == kClientCheck) return ClientCheckGate(ctx, base);
  if (mode == kSwitchesUnread) return FirstGate(ctx, base, entry, now);
}
