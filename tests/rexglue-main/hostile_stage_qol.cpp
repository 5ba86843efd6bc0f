#include "rexglue-main/hostile_stage.h"

namespace hostile {

namespace {

// Conversation nodes for the machine-gun callout fix: one that plays a machine-gun track
// among others, then heads-up nodes of one track that the fix gives it, each referred to
// by a holder word the rounds hand over in r4.
void BuildConversationNodes(Stage& stage) {
  fixtures::GuestObjects& objects = stage.objects();
  const uint32_t gun = fixtures::ConversationTrack(objects, "vo_os_08_02_bravo_mounted_machine_gun_07");
  const uint32_t other = fixtures::ConversationTrack(objects, "vo_other");
  const uint32_t nodes[] = {
      fixtures::ConversationNode(objects, {other, gun}),
      fixtures::ConversationNode(objects, {fixtures::ConversationTrack(objects, "VO_OS_08_02_01_Alpha_Heads_Up")}),
      fixtures::ConversationNode(objects, {fixtures::ConversationTrack(objects, "vo_os_08_02_01_alpha_heads_up")}),
  };
  for (const uint32_t node : nodes) {
    const uint32_t holder = stage.Keep(objects.Allocate(16), 16);
    stage.guest().WriteU32(holder, node + 12);
    stage.Keep(node, 80);
  }
  stage.Keep(gun, 32);
}

}  // namespace

StageArea QolStage() {
  return {
      .name = "qol",
      .hooks = {
          "sub_82DA6198", "sub_82E5C2F8",
      },
      .build = BuildConversationNodes,
  };
}

}  // namespace hostile
