// The host's view of the role switches: the overlay record and the feature toggle.

#include <cstdio>

#include "role_observer/overlay_state.h"
#include "role_observer/hooks.h"
#include "soldier_observer/soldier_observer.h"

namespace {

constexpr uint32_t kRefused = 0xFFFFFFFF;
constexpr uint64_t kSoldierFreeMilliseconds = 3000;

uint32_t OverlayVisible() {
  if (!FrontEndSpawn.load()) return 0;
  if (ObservedGuestBase.load() == nullptr) return 0;
  // Hidden until the last in-play tick is 3000 ms old: 2999 still gives 0, 3000 goes on to the
  // start-game flag.
  if (qz7::TickCount() - LastInPlayTick.load() < kSoldierFreeMilliseconds) return 0;
  return FrontEndStartGameFlag.load() ? 1 : 0;
}

// fetch_xor returns the old value, so the second xor gives the new one: old 0 returns 1.
// Concurrent flips each get their own result.
uint8_t Flip(std::atomic<uint8_t>& flag) { return flag.fetch_xor(1) ^ 1; }

const char* SavedText(bool saved) { return saved ? "saved" : "not saved"; }

}  // namespace

extern "C" void QZ7_GetOverlayState(OverlayState* state) {
  if (state == nullptr) return;
  state->visible = OverlayVisible();
  state->bravo = BravoModeRequested.load();
  state->partner_gear = PartnerGearActive.load();
  // Held while the key names are copied, so a rebinding under the same mutex cannot change a
  // string midway. Names too long for the record are cut and still terminated.
  std::lock_guard lock(HotkeyBindingsMutex);
  std::snprintf(state->bravo_key, sizeof(state->bravo_key), "%s", HotkeyBindings.bravo_mode.name.c_str());
  std::snprintf(state->gear_key, sizeof(state->gear_key), "%s", HotkeyBindings.partner_gear.name.c_str());
}

extern "C" uint32_t QZ7_ToggleFeature(int32_t kind) {
  // Refusals come before any flip, so they change nothing; kRefused cannot be confused with the
  // new state, 0 or 1.
  if (OnlineRoleIsolation()) return kRefused;
  if (LocalCoopSwitch() || LocalCoopDetected.load() != 0) return kRefused;
  if (kind == kFeaturePartnerGear) {
    const uint8_t on = Flip(PartnerGearActive);
    const bool saved = WritePartnerActiveState();
    QZ7_LOG_WARN("QZ7_PARTNER_EQUIPMENT menu switch -> {} ({})", on != 0 ? "on" : "off", SavedText(saved));
    return on;
  }
  if (kind == kFeatureBravoMode) {
    const uint8_t on = Flip(BravoModeRequested);
    // A failed save is only logged; the switch stays flipped.
    const bool saved = WritePartnerActiveState();
    QZ7_LOG_WARN("QZ7_CONTROL_SWAP bravo menu switch -> {} ({})", on != 0 ? "on" : "off", SavedText(saved));
    return on;
  }
  return kRefused;
}
