#pragma once

#include <gtest/gtest.h>
#include <rex/translated.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "fixtures/gear_objects.h"
#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/log_capture.h"
#include "role_observer/role_observer.h"
#include "role_observer/gear.h"

namespace gear_scene {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using rex::translated::FindDouble;

// The game's side of the partner gear: the player lists (the test writes the players),
// the residency owner behind the player manager, the gear slots, the AI customisation
// record and the gear assets, 16 bytes for each id's low byte, whose word +8 holds the id
// for the record's ids. The record getter, the asset lookup and the residency test answer
// from them; an asset is resident while its id is in `resident_`.
class GearScene : public testing::Test {
 protected:
  static constexpr uint32_t kOwner = 0x4000F000;
  static constexpr uint32_t kRecordGetter = 0x832EB590;
  static constexpr uint32_t kAssetLookup = 0x832F1FE0;
  static constexpr uint32_t kResidencyTest = 0x82EEB0A8;

  GearScene() : players_(guest_), objects_(guest_, fixtures::NextObjectWindow(), 0x100000) {
    guest_.CommitStack();
    guest_.WriteU32(guest_.ReadU32(0x841350DC) + 0x20, kOwner);
    slots_ = fixtures::GearSlotManager(objects_);
    record_ = fixtures::AiCustomizeRecord(objects_);
    assets_ = objects_.Allocate(0x1000);
    for (uint32_t offset = 0x44; offset <= 0x64; offset += 4) {
      guest_.WriteU32(Asset(0xA000 + offset) + 8, 0xA000 + offset);
    }
    for (const uint32_t address : {kRecordGetter, kAssetLookup, kResidencyTest}) {
      FindDouble(address)->Program([this, address](PPCContext& ctx, uint8_t*) { Answer(address, ctx); });
    }
  }
  ~GearScene() override {
    for (const uint32_t address : {kRecordGetter, kAssetLookup, kResidencyTest}) FindDouble(address)->Reset();
    BravoMode.store(0);
    PartnerEquipment.Store({});
  }

  uint32_t Asset(uint32_t id) const { return id == 0 ? 0 : assets_ + 16 * (id & 0xFF); }
  // Sets r3 as the game's record getter, asset lookup or residency test would; false for
  // another function.
  bool Answer(uint32_t address, PPCContext& ctx) const {
    switch (address) {
      case kRecordGetter:
        ctx.r3.u64 = record_;
        return true;
      case kAssetLookup:
        ctx.r3.u64 = Asset(ctx.r3.u32);
        return true;
      case kResidencyTest:
        ctx.r3.u64 = resident_.count(ctx.r4.u32) != 0 ? 1 : 0;
        return true;
      default:
        return false;
    }
  }

  GuestMemory guest_;
  fixtures::PlayerLists players_;
  GuestObjects objects_;
  fixtures::LogCapture log_;
  fixtures::GearSlots slots_{};
  uint32_t record_ = 0;
  uint32_t assets_ = 0;
  std::set<uint32_t> resident_;  // by the asset's word +8
};

// Holds the partner-gear mutex on a thread of its own while it lives.
class GearMutexHeldElsewhere {
 public:
  GearMutexHeldElsewhere()
      : holder_([this] {
          std::lock_guard gear(PartnerGearMutex);
          locked_.set_value();
          release_.get_future().wait();
        }) {
    locked_.get_future().wait();
  }
  ~GearMutexHeldElsewhere() {
    release_.set_value();
    holder_.join();
  }
  GearMutexHeldElsewhere(const GearMutexHeldElsewhere&) = delete;
  GearMutexHeldElsewhere& operator=(const GearMutexHeldElsewhere&) = delete;

 private:
  std::promise<void> locked_;
  std::promise<void> release_;
  std::thread holder_;
};

}  // namespace gear_scene
