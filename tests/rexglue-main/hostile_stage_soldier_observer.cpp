/*
 * Sets up guest objects for one packet handling and names the hooks that belong with it. The kept
 * call passes a component and a packet, and its effect, tied to the handler's address, calls the
 * bind address with a context of its own, so the bind runs nested inside the handler. The returned
 * area joins this builder to the hook names and to the lists that mark some of them as unreachable
 * or as needing switches.
 */
#include "fixtures/guest_objects.h"
#include "rexglue-main/hostile_stage.h"

namespace hostile {

namespace {

constexpr uint32_t kMeshAssetType = 0x82A23CB4;
constexpr uint32_t kPacketHandler = 0x830064E8;
constexpr uint32_t kVisualBind = 0x830A0CC0;
constexpr uint32_t kBindCaller = 0x83006600;  // in the packet handler

// A character packet for a visual component, whose handler binds the packet's mesh:
// objects no round breaks, so the bind inside the handler's call is traced.
void BuildPacketHandling(Stage& stage) {
  fixtures::GuestObjects& objects = stage.objects();
  const uint32_t mesh = objects.Named(kMeshAssetType, "qz7_assets/characters/primary/bravo/bravo_Mesh");
  const uint32_t component = fixtures::VisualComponent(objects, {0x40600000, {1, 2}});
  const uint32_t packet = fixtures::VisualPacket(objects, {{mesh, 1, 2}}, 0);
  const uint32_t mesh_slot = objects.Allocate(16);
  // Captures by value: the handler must not hold references to this function's locals.
  const auto handle = [=](PPCContext& ctx, const HookCall& call) {
    // Works on a copy, so r3, r4 and lr of the handler's own context keep their values.
    PPCContext bind = ctx;
    bind.r3.u64 = mesh_slot;
    bind.r4.u64 = mesh;
    // 0x830064E8 + 0x118: a return address inside the handler, so the bind looks like a call the
    // handler made.
    bind.lr = kBindCaller;
    call(kVisualBind, bind);
  };
  stage.KeepCall({.r3 = component, .r4 = packet, .effect = {.address = kPacketHandler, .run = handle}});
}

}  // namespace

StageArea SoldierObserverStage() {
  return {
      .name = "soldier_observer",
      .hooks = {
          "sub_8313DE78", "sub_8311B0E0", "sub_831593F0", "sub_83179468", "sub_830DF688", "sub_83301E48",
          "sub_83303230", "sub_82F7E2B8", "sub_834D14C8", "sub_834D1650", "sub_834D2960", "sub_834DD438",
          "sub_834DD5C8", "sub_834C95B8", "sub_834D83E8", "sub_82F7A610", "sub_83F33C50", "sub_84005168",
          "sub_82F7C0B0", "sub_830064E8", "sub_830A0CC0", "sub_83004BD0", "sub_83006B38",
      },
      .build = BuildPacketHandling,
      .unreachable = {
          {"sub_834C95B8", "its work logs the item state returned only: no guest access"},
          {"sub_834D83E8", "its work logs the screen state returned only: no guest access"},
      },
      .only_with_switches = {
          "sub_831593F0", "sub_83301E48", "sub_82F7E2B8", "sub_834D14C8", "sub_834D1650", "sub_834D2960",
          "sub_834DD438", "sub_834DD5C8", "sub_82F7A610", "sub_82F7C0B0", "sub_830064E8", "sub_830A0CC0",
          "sub_83004BD0", "sub_83006B38",
      },
  };
}

}  // namespace hostile
