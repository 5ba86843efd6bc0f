#include "rexglue-main/hostile_stage.h"

namespace hostile {

StageArea StabilityGuardStage() {
  return {
      .name = "stability_guard",
      .hooks = {
          "sub_82E73440", "sub_83234888", "sub_834A4560", "sub_83227438", "sub_83497DF0", "sub_830A54C0",
          "sub_8349E4C0", "sub_83227B30", "sub_832D87F8", "sub_832D8550",
      },
      // Not yet staged (temporary): each entry goes once its objects are built here.
      .not_yet_staged_switches_off = {
          "sub_83234888", "sub_834A4560", "sub_83227438", "sub_83497DF0", "sub_83227B30", "sub_832D87F8",
          "sub_832D8550",
      },
      .not_yet_staged_switches_on = {
          "sub_83234888", "sub_834A4560", "sub_83227438", "sub_83497DF0", "sub_83227B30", "sub_832D87F8",
          "sub_832D8550",
      },
  };
}

}  // namespace hostile
