#pragma once

#include <gtest/gtest.h>
#include <rex/translated.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fixtures/guest_memory.h"
#include "fixtures/log_capture.h"
#include "fps_experiment/monitor.h"

// Soldiers of 4 KiB for the soldier monitor and the soldier scan and dump threads, each in
// a 64 KiB window of its own; the dumps go to the test program's temporary folder.

namespace soldier_scene {

inline constexpr uint32_t kSoldierVtable = 0x82AAB0D0;

inline std::filesystem::path DumpPath(uint32_t soldier, const char* tag) {
  wchar_t folder[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, folder);
  char name[96];
  std::snprintf(name, sizeof(name), "qz7_soldier_%lu_%08X_%s.bin", GetCurrentProcessId(), soldier, tag);
  return std::filesystem::path(folder) / name;
}

class SoldierScene : public testing::Test {
 protected:
  // Dumps of an earlier run with this process id go first. Other test programs write
  // and remove their own dumps in the same folder at the same time: theirs stay.
  static void SetUpTestSuite() {
    const std::string own = "qz7_soldier_" + std::to_string(GetCurrentProcessId()) + "_";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(DumpPath(0, "x").parent_path(), error)) {
      if (entry.path().filename().string().rfind(own, 0) == 0) std::filesystem::remove_all(entry.path(), error);
    }
  }

  SoldierScene() { rex::translated::FindDouble(0x82FC4368)->Program(); }
  ~SoldierScene() override { rex::translated::FindDouble(0x82FC4368)->Reset(); }

  // A soldier of 4 KiB in a window of its own.
  uint32_t Soldier(float hp, float x = 0, float z = 0, float v = 0) {
    const uint32_t soldier = next_;
    next_ += 0x10000;
    guest_.Commit(soldier, 0x2000);
    guest_.WriteU32(soldier, kSoldierVtable);
    Set(soldier, hp, x, z, v);
    return soldier;
  }
  void Set(uint32_t soldier, float hp, float x, float z, float v) {
    guest_.WriteF32(soldier + 32, hp);
    guest_.WriteF32(soldier + 152, v);
    guest_.WriteF32(soldier + 1264, x);
    guest_.WriteF32(soldier + 1272, z);
  }
  void Update(uint32_t soldier) {
    PPCContext ctx{};
    ctx.r3.u64 = soldier;
    sub_82FC4368(ctx, guest_.base());
  }

  fixtures::GuestMemory guest_;
  fixtures::LogCapture log_;
  uint32_t next_ = 0x41000000 + 0x100000 * counter_++;
  static inline uint32_t counter_ = 0;
};

}  // namespace soldier_scene
