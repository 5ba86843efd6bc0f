#include "fixtures/texture_objects.h"
#include "rexglue-main/hostile_stage.h"
#include "texture_lifetime_trace/texture_lifetime_trace.h"

namespace hostile {

namespace {

constexpr uint32_t kTargetPhysical = 0x00700000;
constexpr uint32_t kFetchConstants = 1152;  // of the GPU device, 24 bytes per fetch slot

// The target texture, bound as a material's diffuse map: the traces track it and the
// owner trace watches it (with their switches). A decal whose block holds it, the words
// of a texture manager remove that hold it, and a GPU device whose fetch slot 0 holds
// its payload, each handed to the hooks in a call of its own.
void BuildTrackedTexture(Stage& stage) {
  fixtures::GuestObjects& objects = stage.objects();
  fixtures::GuestMemory& guest = stage.guest();
  fixtures::TargetPage(guest, kTargetPhysical);
  const uint32_t texture = fixtures::Texture2d(objects, {.references = 1, .physical = kTargetPhysical});
  PPCContext bind{};
  Qz7ObserveMaterialTexture(bind, guest.base(), texture, "Diffuse_Map");

  const uint32_t instance = fixtures::DecalInstance(objects, fixtures::TextureBlock(objects, {texture}));
  const uint32_t decal = fixtures::Decal(objects, instance);
  const uint32_t removed = objects.Array({0x40ABC000, texture});
  stage.KeepCall({.r3 = decal, .r4 = removed, .r5 = 2});  // registers the decal first
  stage.KeepCall({.r3 = instance});
  stage.KeepCall({.r3 = texture});

  const uint32_t device = objects.Allocate(kFetchConstants + 24);
  fixtures::FetchConstant(guest, device + kFetchConstants, kTargetPhysical);
  stage.KeepCall({.r3 = device, .r4 = 0, .r5 = texture + 60});  // the texture's data at +60
}

}  // namespace

StageArea TextureLifetimeTraceStage() {
  return {
      .name = "texture_lifetime_trace",
      .hooks = {
          "sub_82EC9830", "sub_8301C4F0", "sub_82D6F4A0", "sub_82EC07F8", "sub_82EC0788", "sub_82D12248",
          "sub_82E76348", "sub_82E75D70", "sub_82CB5EF0", "sub_82DCA510", "sub_82DC27B0", "sub_82DC6CD8",
          "sub_82DCAED0", "sub_82DC4508", "sub_82EA8058",
      },
      .build = BuildTrackedTexture,
      .unreachable = {
          {"sub_82DCA510", "its work keeps the thread's bundle scope only: no guest access"},
      },
      .only_with_switches = {
          "sub_82EC9830", "sub_8301C4F0", "sub_82D6F4A0", "sub_82EC07F8", "sub_82EC0788", "sub_82D12248",
          "sub_82E76348", "sub_82E75D70", "sub_82CB5EF0", "sub_82DC27B0", "sub_82DC6CD8", "sub_82DCAED0",
          "sub_82DC4508", "sub_82EA8058",
      },
  };
}

}  // namespace hostile
