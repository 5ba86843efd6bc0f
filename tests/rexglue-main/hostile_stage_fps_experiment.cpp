/*
 * Stages two small objects for the timing hooks and sorts those hooks by how their work can be
 * witnessed. The build step hands both objects to the stage as candidates, so the rounds can pass
 * them in r3 to r5 and break their words. The lists then split the hooks in two: those that touch
 * no guest memory, each with its reason, and those whose work needs a switch. No hook is in both,
 * so the run without switches has no work to expect from this area.
 */
#include "rexglue-main/hostile_stage.h"

namespace hostile {

namespace {

// Goes in the soldier's first word, the only one written here.
constexpr uint32_t kSoldierVtable = 0x82AAB0D0;
// In seconds, about one frame at 62.5 per second.
constexpr float kFrameStep = 0.016f;

// A soldier for the message probes, and a frame record for the delta-time probes: a step
// at each offset they read, and at +8 the 1.0 that marks the step at +4 as one.
void BuildProbeObjects(Stage& stage) {
  fixtures::GuestObjects& objects = stage.objects();
  fixtures::GuestMemory& guest = stage.guest();
  const uint32_t soldier = stage.Keep(objects.Allocate(16), 16);
  guest.WriteU32(soldier, kSoldierVtable);
  // Keep records only the address and size, so the fields can be filled in afterwards. The size
  // must cover the highest offset written: the step at +40 ends at byte 44, within the 48.
  const uint32_t frame = stage.Keep(objects.Allocate(48), 48);
  // Offset 8 is left out because it holds the marker, not a step.
  for (const uint32_t offset : {0u, 4u, 12u, 16u, 20u, 32u, 40u}) guest.WriteF32(frame + offset, kFrameStep);
  guest.WriteF32(frame + 8, 1.0f);
}

}  // namespace

// Names must match the hook table exactly, including the two wrapper entries. The unguarded list
// overlaps the switch list: it changes which access counts as a witness, not when the work runs.
StageArea FpsExperimentStage() {
  return {
      .name = "fps_experiment",
      .hooks = {
          "sub_82EED220", "sub_83A24E20", "sub_82D4FC68", "sub_82D4F320", "sub_82D517A8", "sub_82D51880",
          "sub_83037550", "sub_83037508", "sub_832A4EA0", "sub_832A5198", "sub_833390C0", "sub_83339288",
          "sub_83338600", "sub_832A8988", "sub_832A9AC8", "sub_832AA798", "sub_832ABF30", "sub_82E15AF0",
          "sub_833E6050", "sub_82D76860", "sub_82E3D420", "sub_830320E0", "sub_82DEA590", "sub_82DE9028",
          "sub_82F72A80", "sub_82F60010", "sub_82FC4368", "sub_82EF54C8", "sub_82EF5178", "sub_82EF4D20",
          "sub_82EF5818", "sub_83036FE0", "sub_82D50290", "sub_82EE7028", "sub_82EE7048", "sub_82EE70B8",
          "sub_82EE70F0", "DtProbeWrapper", "DtProbeWrapper of f1",
      },
      .build = BuildProbeObjects,
      .work_unguarded = {
          "sub_82F72A80", "sub_82EE7028", "sub_832A4EA0", "sub_832A5198", "sub_833390C0", "sub_83339288",
          "sub_83338600", "sub_832A8988", "sub_832A9AC8", "sub_832AA798", "sub_82E15AF0",
      },
      .unreachable = {
          {"sub_82DEA590", "its work rescales f1 only: no guest access"},
          {"sub_82DE9028", "its work counts the call only: no guest access"},
          {"sub_82F60010", "its work counts the call only: no guest access"},
          {"sub_82EE7048", "its work keeps the timer's address in the module only: no guest access"},
          {"sub_82EE70B8", "its work keeps the timer's address in the module only: no guest access"},
          {"sub_82EE70F0", "its work keeps the timer's address in the module only: no guest access"},
          {"sub_83A24E20", "its work counts the world's steps only: no guest access"},
          {"sub_82D50290", "its work counts the pass's calls only: no guest access"},
          {"sub_830320E0", "its work counts the skipped sleep only: no guest access"},
          {"DtProbeWrapper of f1", "its only row reads f1: no guest access"},
      },
      .only_with_switches = {
          "sub_82EED220", "sub_82D4FC68", "sub_82D4F320", "sub_82D517A8", "sub_82D51880", "sub_83037550",
          "sub_83037508", "sub_832ABF30", "sub_833E6050", "sub_82D76860", "sub_82E3D420", "sub_82FC4368",
          "sub_82EF54C8", "sub_82EF5178", "sub_82EF4D20", "sub_82EF5818", "sub_83036FE0", "sub_82F72A80",
          "sub_82EE7028", "sub_832A4EA0", "sub_832A5198", "sub_833390C0", "sub_83339288", "sub_83338600",
          "sub_832A8988", "sub_832A9AC8", "sub_832AA798", "sub_82E15AF0", "DtProbeWrapper",
      },
  };
}

}  // namespace hostile
