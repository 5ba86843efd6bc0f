#include "rexglue-main/hostile_stage.h"

namespace hostile {

StageArea TracesStage() {
  return {
      .name = "traces",
      .hooks = {
          "sub_8323EB20", "sub_832405A0", "sub_8323F850", "sub_8323EC58", "sub_8323FDF8", "sub_83A34EE0",
          "sub_83A34F80", "sub_8323EAA0", "sub_82CBC970", "sub_832279A0", "sub_83396DF0",
      },
      .only_with_switches = {
          "sub_82CBC970", "sub_832279A0", "sub_83396DF0",
      },
      // Not yet staged (temporary): each entry goes once its objects are built here.
      .not_yet_staged_switches_off = {
          "sub_8323EB20", "sub_832405A0", "sub_8323F850", "sub_8323EC58", "sub_8323FDF8", "sub_83A34EE0",
          "sub_83A34F80", "sub_8323EAA0",
      },
      .not_yet_staged_switches_on = {
          "sub_8323EB20", "sub_832405A0", "sub_8323F850", "sub_8323EC58", "sub_8323FDF8", "sub_83A34EE0",
          "sub_83A34F80", "sub_8323EAA0",
      },
  };
}

}  // namespace hostile
