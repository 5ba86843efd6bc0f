#include <string_view>

#include "rexglue-main/hostile_stage.h"

namespace hostile {

namespace {

constexpr uint32_t kHudWaitEventType = 0x005973B9;
constexpr uint32_t kPleaseWaitLookupCaller = 0x83239420;  // the localisation whose source is logged
constexpr uint32_t kHudSelection = 0x83497DF0;

uint32_t KeepText(Stage& stage, std::string_view text) {
  return stage.Keep(stage.objects().String(text), static_cast<uint32_t>(text.size() + 1));
}

// The texts the wait traces look for (the wait message and wait id, the localisation's
// key and its output, the HUD text), the HUD's wait events, one with its label, and a
// gate waiting on the please-wait prompt with an event that leads to its recipient's class;
// and the localisation called with its keys, once by the caller whose source it logs.
void BuildWaitObjects(Stage& stage) {
  fixtures::GuestObjects& objects = stage.objects();
  fixtures::GuestMemory& guest = stage.guest();
  const uint32_t please_wait = KeepText(stage, "ID_UI_PLEASE_WAIT");
  KeepText(stage, "LOADING");
  KeepText(stage, "Bitte warten");
  // The localisation's own calls take texts that no round breaks.
  const uint32_t output = objects.String("Bitte warten");
  stage.KeepCall({.r3 = output, .r4 = objects.String("LOADING")});
  stage.KeepCall({.lr = kPleaseWaitLookupCaller, .r3 = output, .r4 = objects.String("ID_UI_PLEASE_WAIT")});
  stage.Keep(fixtures::HudEvent(objects, kHudWaitEventType, 0x5E75ED67, please_wait), 96);
  stage.Keep(fixtures::HudEvent(objects, kHudWaitEventType, 0x25514861, 0), 96);
  stage.Keep(fixtures::GateOwner(objects, "ID_UI_PLEASE_WAIT", 2.0f), 64);
  const uint32_t vtable = objects.Allocate(64);
  guest.WriteU32(vtable + 32, 0x83300000);
  const uint32_t player = stage.Keep(objects.Allocate(64), 64);
  guest.WriteU32(player, vtable);
  const uint32_t reference = objects.Allocate(16) + 8;
  guest.WriteU32(reference - 8, player);
  const uint32_t event = stage.Keep(objects.Allocate(32), 32);
  guest.WriteU32(event + 16, reference);
}

// A HUD owner whose selection the game's call moves on (an object no round breaks).
void BuildHudSelection(Stage& stage) {
  fixtures::GuestMemory& guest = stage.guest();
  const uint32_t owner = stage.objects().Allocate(160);
  guest.WriteU32(owner + 48, 0xAB);
  const auto select = [=, &guest](PPCContext& ctx, const HookCall&) {
    if (ctx.r3.u32 != owner) return;
    guest.WriteU32(owner + 120, guest.ReadU32(owner + 120) + 1);
    guest.WriteU32(owner + 132, 9);
    ctx.r3.u64 = 0;  // what the game returns
  };
  stage.KeepCall({.r3 = owner, .r4 = 1, .r5 = 1, .effect = {.address = kHudSelection, .run = select}});
}

void BuildGuardObjects(Stage& stage) {
  BuildWaitObjects(stage);
  BuildHudSelection(stage);
}

}  // namespace

StageArea StabilityGuardStage() {
  return {
      .name = "stability_guard",
      .hooks = {
          "sub_82E73440", "sub_83234888", "sub_834A4560", "sub_83227438", "sub_83497DF0", "sub_830A54C0",
          "sub_8349E4C0", "sub_83227B30", "sub_832D87F8", "sub_832D8550",
      },
      .build = BuildGuardObjects,
      .work_unguarded = {
          "sub_83234888", "sub_83227438",
      },
  };
}

}  // namespace hostile
