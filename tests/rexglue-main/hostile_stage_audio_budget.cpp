#include "rexglue-main/hostile_stage.h"

namespace hostile {

StageArea AudioBudgetStage() {
  return {
      .name = "audio_budget",
      .hooks = {
          "sub_83870960", "sub_83870680", "sub_8386BAF8", "sub_838A2920", "sub_8386FF30", "sub_82E2E8F8",
          "sub_83870188", "sub_8386E750", "sub_838A6780", "sub_82E300E0", "sub_83868B30", "sub_8386AFF8",
      },
      // Not yet staged (temporary): each entry goes once its objects are built here.
      .not_yet_staged_switches_off = {
          "sub_83870960", "sub_83870680", "sub_8386BAF8", "sub_838A2920", "sub_8386FF30", "sub_82E2E8F8",
          "sub_83870188", "sub_8386E750", "sub_838A6780", "sub_82E300E0", "sub_83868B30", "sub_8386AFF8",
      },
      .not_yet_staged_switches_on = {
          "sub_83870960", "sub_83870680", "sub_8386BAF8", "sub_838A2920", "sub_8386FF30", "sub_82E2E8F8",
          "sub_83870188", "sub_8386E750", "sub_838A6780", "sub_82E300E0", "sub_83868B30", "sub_8386AFF8",
      },
  };
}

}  // namespace hostile
