#include "rexglue-main/hostile_stage.h"

namespace hostile {

StageArea TextureLifetimeTraceStage() {
  return {
      .name = "texture_lifetime_trace",
      .hooks = {
          "sub_82EC9830", "sub_8301C4F0", "sub_82D6F4A0", "sub_82EC07F8", "sub_82EC0788", "sub_82D12248",
          "sub_82E76348", "sub_82E75D70", "sub_82CB5EF0", "sub_82DCA510", "sub_82DC27B0", "sub_82DC6CD8",
          "sub_82DCAED0", "sub_82DC4508", "sub_82EA8058",
      },
      .only_with_switches = {
          "sub_8301C4F0", "sub_82DC6CD8", "sub_82DC4508", "sub_82EA8058",
      },
      // Not yet staged (temporary): each entry goes once its objects are built here.
      .not_yet_staged_switches_off = {
          "sub_82EC9830", "sub_82D6F4A0", "sub_82EC07F8", "sub_82EC0788", "sub_82D12248", "sub_82E76348",
          "sub_82E75D70", "sub_82CB5EF0", "sub_82DCA510", "sub_82DC27B0", "sub_82DCAED0",
      },
      .not_yet_staged_switches_on = {
          "sub_82EC9830", "sub_82D6F4A0", "sub_82EC07F8", "sub_82EC0788", "sub_82D12248", "sub_82E76348",
          "sub_82E75D70", "sub_82CB5EF0", "sub_82DCA510", "sub_82DC27B0", "sub_82DCAED0",
      },
  };
}

}  // namespace hostile
