#include "rexglue-main/hostile_stage.h"

namespace hostile {

StageArea SoldierObserverStage() {
  return {
      .name = "soldier_observer",
      .hooks = {
          "sub_8313DE78", "sub_8311B0E0", "sub_831593F0", "sub_83179468", "sub_830DF688", "sub_83301E48",
          "sub_83303230", "sub_82F7E2B8", "sub_834D14C8", "sub_834D1650", "sub_834D2960", "sub_834DD438",
          "sub_834DD5C8", "sub_834C95B8", "sub_834D83E8", "sub_82F7A610", "sub_83F33C50", "sub_84005168",
          "sub_82F7C0B0", "sub_830064E8", "sub_830A0CC0", "sub_83004BD0", "sub_83006B38",
      },
      .unreachable = {
          {"sub_834C95B8", "its work logs the item state returned only: no guest access"},
          {"sub_834D83E8", "its work logs the screen state returned only: no guest access"},
          {"sub_830A0CC0", "its work runs only inside the visual packet handler's game call, never alone"},
      },
      .only_with_switches = {
          "sub_831593F0", "sub_83301E48", "sub_82F7E2B8", "sub_834D14C8", "sub_834D1650", "sub_834D2960",
          "sub_834DD438", "sub_834DD5C8", "sub_82F7A610", "sub_82F7C0B0", "sub_830064E8", "sub_83004BD0",
          "sub_83006B38",
      },
  };
}

}  // namespace hostile
