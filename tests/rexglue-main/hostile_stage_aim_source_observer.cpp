/*
 * Describes an area with no objects of its own: build stays null, so its hooks meet only what
 * other areas stage.
 */
#include "rexglue-main/hostile_stage.h"

namespace hostile {

// Both lists hold the same names, so a new switch-bound hook goes in each.
StageArea AimSourceObserverStage() {
  return {
      .name = "aim_source_observer",
      .hooks = {
          "sub_82FF3F10", "sub_82FF3FB0", "sub_830733D8", "sub_82FBD948", "sub_82FBD970", "sub_82FBDBC8",
          "sub_82FBFC70", "sub_82FBFD28", "sub_82FBE8D0", "sub_82FBDC28", "sub_83A568F0", "sub_82F86A48",
          "sub_82FFEE60",
      },
      .only_with_switches = {
          "sub_82FF3F10", "sub_82FF3FB0", "sub_830733D8", "sub_82FBD948", "sub_82FBD970", "sub_82FBDBC8",
          "sub_82FBFC70", "sub_82FBFD28", "sub_82FBE8D0", "sub_82FBDC28", "sub_83A568F0", "sub_82F86A48",
          "sub_82FFEE60",
      },
  };
}

}  // namespace hostile
