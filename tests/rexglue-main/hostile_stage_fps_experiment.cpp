#include "rexglue-main/hostile_stage.h"

namespace hostile {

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
          "sub_82EE70F0", "DtProbeWrapper",
      },
      .work_unguarded = {
          "sub_82F72A80", "sub_82EE7028",
      },
      .unreachable = {
          {"sub_82DEA590", "its work rescales f1 only: no guest access"},
          {"sub_82DE9028", "its work counts the call only: no guest access"},
          {"sub_82F60010", "its work counts the call only: no guest access"},
          {"sub_82EE7048", "its work keeps the timer's address in the module only: no guest access"},
          {"sub_82EE70B8", "its work keeps the timer's address in the module only: no guest access"},
          {"sub_82EE70F0", "its work keeps the timer's address in the module only: no guest access"},
      },
      .only_with_switches = {
          "sub_82EED220", "sub_82D4FC68", "sub_82D4F320", "sub_82D517A8", "sub_82D51880", "sub_83037550",
          "sub_83037508", "sub_832ABF30", "sub_833E6050", "sub_82D76860", "sub_82E3D420", "sub_82FC4368",
          "sub_82EF54C8", "sub_82EF5178", "sub_82EF4D20", "sub_82EF5818", "sub_83036FE0", "sub_82F72A80",
          "sub_82EE7028",
      },
      // Not yet staged (temporary): each entry goes once its objects are built here.
      .not_yet_staged_switches_off = {
          "sub_83A24E20", "sub_832A4EA0", "sub_832A5198", "sub_833390C0", "sub_83339288", "sub_83338600",
          "sub_832A8988", "sub_832A9AC8", "sub_832AA798", "sub_82E15AF0", "sub_830320E0", "sub_82D50290",
          "DtProbeWrapper",
      },
      .not_yet_staged_switches_on = {
          "sub_83A24E20", "sub_832A4EA0", "sub_832A5198", "sub_833390C0", "sub_83339288", "sub_83338600",
          "sub_832A8988", "sub_832A9AC8", "sub_832AA798", "sub_82E15AF0", "sub_830320E0", "sub_82D50290",
          "DtProbeWrapper",
      },
  };
}

}  // namespace hostile
