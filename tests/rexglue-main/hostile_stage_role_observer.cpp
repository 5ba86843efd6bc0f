#include "rexglue-main/hostile_stage.h"

namespace hostile {

StageArea RoleObserverStage() {
  return {
      .name = "role_observer",
      .hooks = {
          "sub_8313A170", "sub_830733E0", "sub_82E581C8", "sub_82E61968", "sub_82F70C00", "sub_82E55158",
          "sub_832EC0D8", "sub_832F34A0", "sub_832F43C0", "sub_832F35C8", "sub_83428168", "sub_832C2A30",
          "sub_832C5340", "sub_8342A750", "sub_8342DE20", "sub_83433CD8", "sub_834278F8", "sub_83132EF0",
          "sub_832C8058", "sub_82D57A70", "sub_82D5FB88", "sub_82D67760", "sub_833C87B8", "sub_82D409B0",
          "sub_832E8958", "sub_82FAB258", "sub_832F3F28", "sub_832EE030", "sub_834ABB58", "sub_82FAAC18",
          "sub_830ABB10", "sub_830E4F38", "sub_832F13C8", "sub_82E5D630", "sub_8335AE00", "sub_83356FA0",
          "sub_83350AB0", "sub_83357CC8", "sub_82E247F8", "sub_832AC558", "sub_82E56538", "sub_83323F50",
          "sub_83321E20",
      },
      .only_with_switches = {
          "sub_8313A170", "sub_82E581C8", "sub_82E61968", "sub_82F70C00", "sub_832EC0D8", "sub_832F34A0",
          "sub_832F43C0", "sub_832F35C8", "sub_83428168", "sub_832C2A30", "sub_832C5340", "sub_8342A750",
          "sub_8342DE20", "sub_83433CD8", "sub_834278F8", "sub_832C8058", "sub_82D57A70", "sub_82D5FB88",
          "sub_82D67760", "sub_833C87B8", "sub_830E4F38", "sub_832F13C8", "sub_82E5D630", "sub_83357CC8",
          "sub_82E247F8", "sub_832AC558",
      },
      // Not yet staged (temporary): each entry goes once its objects are built here.
      .not_yet_staged_switches_off = {
          "sub_830733E0", "sub_82E55158", "sub_83132EF0", "sub_82D409B0", "sub_82FAB258", "sub_83321E20",
      },
      .not_yet_staged_switches_on = {
          "sub_830733E0", "sub_82E55158", "sub_83132EF0", "sub_82D409B0", "sub_82FAB258", "sub_83321E20",
      },
  };
}

}  // namespace hostile
