#pragma once

#include <gtest/gtest.h>
#include <rex/audio.h>
#include <rex/translated.h>
#include <windows.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "aim_source_observer/aim_source_observer.h"
#include "audio_budget/audio_budget.h"
#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fps_experiment/dtprobe.h"
#include "fps_experiment/fps_experiment.h"
#include "fps_experiment/monitor.h"
#include "fps_experiment/probe_hooks.h"
#include "toolkit/hook_toolkit.h"
#include "traces/job_node_history.h"
#include "traces/job_queue_trace.h"
#include "traces/lens_query_trace.h"
#include "traces/net_observer.h"
#include "qol/qol_fixes.h"
#include "role_observer/role_observer.h"
#include "role_observer/coop_trace.h"
#include "role_observer/gear.h"
#include "role_observer/menu_light.h"
#include "role_observer/control.h"
#include "role_observer/voice.h"
#include "soldier_observer/soldier_observer.h"
#include "stability_guard/stability_guard.h"
#include "texture_lifetime_trace/texture_lifetime_trace.h"
#include "texture_lifetime_trace/owner.h"
#include "aim_source_observer/weapon_action_trace.h"
#include "rexglue-main/hostile_stage.h"

// The hostile-data fixtures: every hook of the module (its table), guest memory full of
// garbage that points everywhere (HostileGuestData) and well-formed objects of every kind
// the hooks read (BrokenObjects), for the tests that call every hook on them.

namespace hostile {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using fixtures::PageAccess;
using rex::translated::FindDouble;

// A copy of the test's readable guest windows, to find the bytes a call changed.
class GuestSnapshot {
 public:
  struct Window {
    uint32_t begin;
    uint32_t size;
  };

  void Add(const GuestMemory& guest, Window window) {
    for (uint32_t page = window.begin; page - window.begin < window.size; page += kPage) {
      pages_.emplace(page, Page{guest.Host(page), std::vector<uint8_t>(kPage)});
    }
  }
  void Take() {
    for (auto& [address, page] : pages_) std::memcpy(page.copy.data(), page.host, kPage);
  }
  // The addresses whose bytes differ from the copy.
  std::vector<uint32_t> Changes() const {
    std::vector<uint32_t> changed;
    for (const auto& [address, page] : pages_) {
      if (std::memcmp(page.copy.data(), page.host, kPage) == 0) continue;
      for (uint32_t at = 0; at < kPage; ++at) {
        if (page.copy[at] != page.host[at]) changed.push_back(address + at);
      }
    }
    return changed;
  }
  // The big-endian word of the copy; 0 where a byte lies outside the windows.
  uint32_t Word(uint32_t address) const {
    uint32_t word = 0;
    for (uint32_t at = address; at - address < 4; ++at) {
      const auto page = pages_.find(at & ~(kPage - 1));
      word = word << 8 | (page == pages_.end() ? 0 : page->second.copy[at & (kPage - 1)]);
    }
    return word;
  }

 private:
  static constexpr uint32_t kPage = 0x1000;
  struct Page {
    const uint8_t* host;
    std::vector<uint8_t> copy;
  };
  std::map<uint32_t, Page> pages_;
};

// The guest bytes a hook may change: whether the byte at `address` is one of the writes
// the hook makes by design, given the registers it was called with and guest memory
// before the call.
using MayWrite = bool (*)(const PPCContext& ctx, const GuestSnapshot& before, uint32_t address);

struct Hook {
  const char* name;
  GuestFunction function;
  GuestAddress address;
  uint64_t fewest_calls = 1;  // of its translation per call
  uint64_t most_calls = 1;
  MayWrite may_write = nullptr;  // nothing when null
};

// The named hooks and the delta-time probe wrappers, as the function table holds them.
const std::vector<Hook>& Hooks();

// The words the look hooks exchange or set in the look pairs, the AI blueprint's shader
// data and the scavenge socket entry that the broken-objects test lays out:
// {address, bytes}.
extern std::vector<std::pair<uint32_t, uint32_t>> look_swap_words;

// Type words and names the hooks look for, so that garbage leads them down their paths.
inline constexpr uint32_t kTypeWords[] = {
    0x82ACFD28, 0x82A627AC, 0x82A6D300, 0x82C02D1C, 0x82A588C0, 0x82A6D338, 0x82A23CB4, 0x82A7C0CC, 0x82A7B8D8,
    0x82A9F244, 0x0C487271, 0x005973B9, 0x5E75ED67, 0x25514861, 0x82A1CAB4, 0x82AAB0D0, 0x82A576F0, 0x82A3F850,
    0x0C40910A, 0xC6F3092E, 0x0C9EE86D, 0x0C426471, 0x82B40000, 0x82CB1000, 0x82A26788, 0x01000080, 0x82A2CFD8};
inline constexpr const char* kNames[] = {
    "Gameplay/Spawners/KT2SoldierSpawnTemplate",
    "OldObjects/Soldiers/Templates/SpawnTemplate_Partner",
    "Gameplay/Spawners/KT2PlayerCustomizeData",
    "Gameplay/Spawners/PartnerCustomizeAIData",
    "Gameplay/Spawners/KT2SoldierSpawnTemplate_Tutorial",
    "Gameplay/Spawners/PAI_CustomizeAIData_Tutorial",
    "Gameplay/Spawners/KT2_Scavenge_Mask_Partner_CustomizeData",
    "Gameplay/Spawners/Alpha_druglabUnlockAsset",
    "Gameplay/Spawners/Bravo_druglabUnlockAsset",
    "Gameplay/Spawners/AlphaHeadMeshUnlockAsset",
    "Gameplay/Spawners/BravoHeadMeshUnlockAsset",
    "Gameplay/Spawners/BravoMeshUnlockAsset",
    "QZ7_Customization/Masks/AlphaMask",
    "Characters/Soldiers/AISoldier",
    "Characters/Soldiers/Customizations/AISocketList",
    "qz7_assets/characters/primary/bravo_druglab/bravo_druglab_Mesh",
    "qz7_assets/characters/primary/alpha/alpha_Mesh",
    "qz7_customization/masks/Mask_01",
    "Levels/FE_Main/FrontEndSpawnTemplate",
    "Unlock1F",
    "Alpha",
    "ID_UI_PLEASE_WAIT",
    "LOADING",
    "Bitte warten",
    "Bravo",
    "OS_04_01",
    "OS_04_00",
    "General_Hit",
    "Friendly_ONO_Melee",
    "DL-D_04_05_01",
    "/sound/vo/alpha/ono/pain_01.wav",
    "/sound/vo/os_04/bravo/line_01.wav",
    "OS_04_01_00",
    "BR_04_03_02",
    "Diffuse_Map",
    "Textures/Decals/graffiti_generic_30_d",
};

inline constexpr uint32_t kGarbage = 0x40400000;
inline constexpr uint32_t kGarbageSize = 0x40000;
inline constexpr uint32_t kBoundary = 0xDFFFF000;  // two pages around the jump of the mapping
inline constexpr uint32_t kObjects = 0x40600000;  // the broken objects' window
inline constexpr uint32_t kObjectsSize = 0x80000;
inline constexpr uint32_t kHostileSeed = 20261219;

// r1 and the per-thread values of the voice hooks as the hook found them.
inline void ExpectThreadStateKept(const PPCContext& before, const PPCContext& after, const Hook& hook) {
  ASSERT_EQ(after.r1.u64, before.r1.u64) << hook.name;
  ASSERT_EQ(VoiceSelectSoldier(), 0u) << hook.name;
  ASSERT_EQ(VoiceSelectPlayer(), 0u) << hook.name;
  ASSERT_FALSE(InVoiceRebind()) << hook.name;
  ASSERT_EQ(ActiveOnoPackageRecord(), nullptr) << hook.name;
  ASSERT_EQ(ControlCallBusy.load(), 0u) << hook.name;
}

class HostileGuestData : public testing::Test {
 protected:
  HostileGuestData() : HostileGuestData(kHostileSeed) {}
  explicit HostileGuestData(uint32_t seed) : random_(seed) {
    for (const Hook& hook : Hooks()) FindDouble(hook.address)->Program();
    FillGarbage(kGarbage, kGarbageSize);
    FillGarbage(kBoundary, 0x2000);
    guest_.CommitGameGlobals();
    guest_.CommitStack();  // r1 of the contexts lies in it, so the hooks' guest calls run
    guest_.WriteU32(0x841350DC, Pointer());
    guest_.WriteU32(0x8413870C, Pointer());
    guest_.WriteU32(0x84080A64, Pointer());
    guest_.WriteString(0x82A62DFC, "Alpha");
    guest_.Commit(kGarbage + kGarbageSize, 0x1000, PageAccess::kNoAccess);
    guest_.Commit(kGarbage + kGarbageSize + 0x1000, 0x1000, PageAccess::kGuard);
    guest_.Protect(kGarbage + 0x8000, 0x1000, PageAccess::kReadOnly);
    for (const GuestSnapshot::Window window : {GuestSnapshot::Window{kGarbage, kGarbageSize}, {kBoundary, 0x2000},
                                               {0x82A60000, 0x10000}, {0x84080000, 0x10000}, {0x84130000, 0x80000},
                                               {GuestMemory::kStackTop - GuestMemory::kStackBytes,
                                                GuestMemory::kStackBytes}}) {
      snapshot_.Add(guest_, window);
    }
    ArmTheTraces();
  }
  ~HostileGuestData() override {
    for (const Hook& hook : Hooks()) FindDouble(hook.address)->Reset();
    BravoMode.store(0);
    ScavengeCustomizeActive.store(false);
  }

  // With their switches, the query trace's control file is fresh and the runtime takes
  // audio events.
  static void ArmTheTraces() {
    if (const auto control = qz7::EnvValue(L"QZ7_QUERY_TRACE_CONTROL", 4096); control && !control->empty()) {
      HANDLE file = CreateFileW(control->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
    rex::audio::diagnostic::standin::SetEnabled(qz7::EnvPresent(L"QZ7_AUDIO_SAMPLE_TRACE"));
  }

  // The first observation of the process starts the unlock threads where their switches
  // are set; their first walks end before the guest data changes.
  void SettleTheUnlockThreads() {
    static bool settled = false;
    if (settled) return;
    settled = true;
    const uint64_t sleeps = fixtures::FakeSleep::Started();
    PPCContext first{};
    sub_83F33C50(first, guest_.base());
    if (qz7::EnvPresent(L"QZ7_UNLOCK_MISSIONS")) {
      ASSERT_TRUE(fixtures::FakeSleep::AwaitStarted(sleeps + 2));
    }
  }

  uint32_t Pointer() { return kGarbage + random_() % kGarbageSize; }

  uint32_t Word() {
    switch (random_() % 8) {
      case 0:
      case 1:
      case 2:
        return Pointer() & ~3u;
      case 3:
        return Pointer();
      case 4:
        return kTypeWords[random_() % std::size(kTypeWords)];
      case 5:
        return random_() % 64;
      default:
        return static_cast<uint32_t>(random_());
    }
  }

  // Words, named objects and short arrays pointing everywhere, mostly into the window.
  void FillGarbage(uint32_t begin, uint32_t size) {
    guest_.Commit(begin, size);
    for (uint32_t at = begin; at < begin + size; at += 4) guest_.WriteU32(at, Word());
    for (int i = 0; i < 200; ++i) {
      const uint32_t object = begin + (random_() % (size - 256) & ~3u);
      const uint32_t name = begin + (random_() % (size - 128));
      guest_.WriteString(name, kNames[random_() % std::size(kNames)]);
      guest_.WriteU32(object, kTypeWords[random_() % std::size(kTypeWords)]);
      guest_.WriteU32(object + 8, name);
    }
    for (int i = 0; i < 200; ++i) guest_.WriteU32(begin + (random_() % (size - 8) & ~3u), random_() % 20);
  }

  uint64_t Register() {
    static constexpr uint32_t kUnreadable[] = {0,
                                               0x10,
                                               0xFFFF,
                                               0xFFF8,
                                               0x50000000,
                                               0xDFFFFFFE,
                                               0xE0000FFC,
                                               0xFFFFFFF0,
                                               0xFFFFFFFF,
                                               kGarbage + kGarbageSize - 2,
                                               kGarbage + kGarbageSize + 0x1000};
    if (random_() % 4 == 0) return kUnreadable[random_() % std::size(kUnreadable)];
    if (random_() % 8 == 0) return kBoundary + random_() % 0x2000;
    return random_() % 16 == 0 ? 0xFFFFFFFF00000000ull | Pointer() : Pointer();
  }

  PPCContext Context() {
    static constexpr uint32_t kCallers[] = {0x8313E6B0, 0x833032B8, 0x83303348, 0x832FEC18, 0x83F40000,
                                            0x82E627F4, 0x82E9FE34, 0x83357D48, 0x82E5EC30, 0x82E5EC40,
                                            0x82F6F200, 0x82F6F1C4, 0x83240660, 0x8323ED1C};
    PPCContext ctx{};
    // r1 in the guest stack, in the garbage or on unmapped memory.
    static constexpr uint64_t kStacks[] = {0x7000F000, kGarbage + 0x8000, 0x7FFF0000};
    ctx.r1.u64 = kStacks[random_() % std::size(kStacks)];
    for (PPCRegister* reg : {&ctx.r3, &ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7, &ctx.r9, &ctx.r21, &ctx.r24, &ctx.r25,
                             &ctx.r28, &ctx.r29, &ctx.r30}) {
      reg->u64 = Register();
    }
    if (random_() % 4 == 0) {  // a small draw over an array of garbage
      ctx.r4.u64 = 0;
      ctx.r5.u64 = random_() % 17;
    }
    ctx.lr = random_() % 2 == 0 ? kCallers[random_() % std::size(kCallers)] : Register();
    return ctx;
  }

  // Calls the hook on a copy of `ctx`: its translation as often as it may, the thread's
  // values restored, and no guest byte changed but by the hook's own writes.
  void CallHostile(const Hook& hook, const PPCContext& ctx, int round) {
    const uint64_t calls = FindDouble(hook.address)->call_count();
    PPCContext copy = ctx;
    hook.function(copy, guest_.base());
    const uint64_t made = FindDouble(hook.address)->call_count() - calls;
    ASSERT_TRUE(made >= hook.fewest_calls && made <= hook.most_calls) << hook.name << " round " << round << ": " << made;
    ExpectThreadStateKept(ctx, copy, hook);
    const std::vector<uint32_t> changed = snapshot_.Changes();
    for (const uint32_t address : changed) {
      ASSERT_TRUE(hook.may_write != nullptr && hook.may_write(ctx, snapshot_, address))
          << hook.name << " round " << round << " changed the byte at " << std::hex << address;
    }
    if (!changed.empty()) snapshot_.Take();
  }

  GuestMemory guest_;
  GuestSnapshot snapshot_;
  fixtures::LogCapture log_;
  std::mt19937 random_;
};

class BrokenObjects : public HostileGuestData {
 protected:
  BrokenObjects() : BrokenObjects(kHostileSeed) {}
  explicit BrokenObjects(uint32_t seed) : HostileGuestData(seed), objects_(guest_, kObjects, kObjectsSize) {
    snapshot_.Add(guest_, {kObjects, kObjectsSize});
    BuildLookPairs();
    BuildSpawns();
    BuildScavenge();
    BuildVisuals();
    BuildShop();
    Stage stage(guest_, objects_, objects_list_, staged_calls_);
    for (const StageArea& area : StageAreas()) {
      if (area.build != nullptr) area.build(stage);
    }
  }

  ~BrokenObjects() override { look_swap_words.clear(); }

  // What the look swap may exchange in a customize data: its groups word and mask and the
  // elements of its group arrays.
  void AllowLookSwapOf(uint32_t data) {
    look_swap_words.insert(look_swap_words.end(), {{data + 12, 4}, {data + 92, 4}});
    const uint32_t groups = fixtures::GroupsOf(guest_, data);
    const std::vector<uint32_t> arrays = guest_.ReadArray(groups);
    look_swap_words.push_back({groups, 4 * static_cast<uint32_t>(arrays.size())});
    for (const uint32_t array : arrays) {
      look_swap_words.push_back({array, 4 * static_cast<uint32_t>(guest_.ReadArray(array).size())});
    }
  }

  uint32_t Keep(uint32_t object, uint32_t bytes) {
    objects_list_.push_back({object, bytes});
    return object;
  }
  uint32_t Asset(const char* name) { return Keep(objects_.Named(fixtures::kUnlockAssetType, name), 64); }

  void BuildLookPairs() {
    const uint32_t alpha_head = Asset("Gameplay/Spawners/AlphaHeadMeshUnlockAsset");
    const uint32_t bravo_head = Asset("Gameplay/Spawners/BravoHeadMeshUnlockAsset");
    const uint32_t alpha_body = Asset("Gameplay/Spawners/AlphaMeshUnlockAsset");
    const uint32_t bravo_body = Asset("Gameplay/Spawners/BravoMeshUnlockAsset");
    const uint32_t mask = Asset("QZ7_Customization/Masks/AlphaMask");
    const char* const names[][4] = {
        {"Gameplay/Spawners/KT2SoldierSpawnTemplate", "OldObjects/Soldiers/Templates/SpawnTemplate_Partner",
         "Gameplay/Spawners/KT2PlayerCustomizeData", "Gameplay/Spawners/PartnerCustomizeAIData"},
        {"Gameplay/Spawners/KT2SoldierSpawnTemplate_RR", "OldObjects/Soldiers/Templates/SpawnTemplate_Partner_RR",
         "QZ7TolvaMarch/Gameplay/Spawners/KT2DefaultPlayerCustomizeData_RR",
         "Gameplay/Spawners/PartnerCustomizeAIData_RR"}};
    for (const auto& row : names) {
      for (int copy = 0; copy < 2; ++copy) {
        const uint32_t player =
            Keep(fixtures::CustomizeData(objects_, {row[2], {{alpha_head, bravo_head}, {alpha_body}}, mask}), 160);
        const uint32_t partner =
            Keep(fixtures::CustomizeData(objects_, {row[3], {{bravo_head}, {bravo_body}}, mask}), 160);
        templates_.push_back(Keep(fixtures::SpawnTemplate(objects_, row[0], player), 64));
        templates_.push_back(Keep(fixtures::SpawnTemplate(objects_, row[1], partner), 64));
        AllowLookSwapOf(player);
        AllowLookSwapOf(partner);
      }
    }
    const uint32_t asset = Keep(fixtures::CustomizationAsset(objects_, {1, 2, {{1, mask}}, {{2, mask}}}), 128);
    fixtures::CustomizationChain(objects_, asset);
  }

  void BuildSpawns() {
    const uint32_t blueprint = Keep(objects_.Named(0x82B00000, "Characters/Soldiers/AISoldier", 512), 512);
    const uint32_t shader = Keep(objects_.Allocate(512), 512);
    guest_.WriteU32(shader, 0x82A6D300);
    guest_.WriteU32(shader + 100, objects_.Array({}));
    guest_.WriteU32(blueprint + 12, shader);
    look_swap_words.push_back({shader + 100, 4});  // the AI slot names
    for (const uint32_t spawn_template : templates_) {
      // The identity words the look swap exchanges between the player's and the partner's.
      look_swap_words.insert(look_swap_words.end(), {{spawn_template + 12, 4}, {spawn_template + 36, 4}});
      Keep(fixtures::SpawnObject(objects_, fixtures::kCharacterSpawnType, spawn_template, 0, blueprint), 400);
      Keep(fixtures::SpawnObject(objects_, fixtures::kBotSpawnType, spawn_template, 1, blueprint), 400);
    }
    Keep(fixtures::LevelAsset(objects_, "Debrief", {"Cond"}), 48);
  }

  void BuildScavenge() {
    const uint32_t lab = Asset("Gameplay/Spawners/Alpha_druglabUnlockAsset");
    Asset("Gameplay/Spawners/Bravo_druglabUnlockAsset");
    Asset("Gameplay/Spawners/Alpha_druglab_harnessUnlockAsset");
    Asset("Gameplay/Spawners/Bravo_druglab_harnessUnlockAsset");
    scavenge_data_ =
        Keep(fixtures::CustomizeData(objects_, {"Gameplay/Spawners/KT2_Scavenge_CustomizeData", {{lab}}}), 160);
    scavenge_entity_ = Keep(fixtures::MissionEntity(objects_, scavenge_data_), 32);
    scavenge_argument_ = Keep(fixtures::MissionCustomizeArgument(objects_), 16);
    const fixtures::Guid lab_guid{1, 2, 3, 4};
    Keep(fixtures::MeshAsset(objects_, "qz7_assets/characters/primary/bravo_druglab/bravo_druglab_Mesh", lab_guid), 64);
    Keep(fixtures::MeshAsset(objects_, "qz7_assets/characters/primary/alpha_druglab/alpha_druglab_Mesh", {5, 6, 7, 8}),
         64);
    const uint32_t socket = Keep(fixtures::SocketObject(objects_, lab_guid, 3), 84);
    const fixtures::SocketComponentShape sockets = fixtures::SocketComponent(objects_, {{socket}});
    Keep(sockets.component, 16);
    Keep(sockets.list, 64);
    Keep(sockets.entries[0], 176);
    look_swap_words.push_back({sockets.entries[0] + 0xA8, 4});  // its objects, a clone added
  }

  void BuildVisuals() {
    const uint32_t mesh = Asset("qz7_assets/characters/primary/bravo/bravo_Mesh");
    Keep(fixtures::VisualComponent(objects_, {0x40600000, {1, 2}}), 3380);
    Keep(fixtures::VisualPacket(objects_, {{mesh, 1, 2}}, 0), 664);
  }

  void BuildShop() {
    const uint32_t item = Keep(objects_.Named(0x82A7C0CC, "qz7_customization/masks/Mask_01", 64), 64);
    guest_.WriteU32(item + 28, objects_.Array({}));
    const uint32_t key = objects_.String("Unlock1F");
    const uint32_t holder = Keep(objects_.Allocate(16), 16);
    guest_.WriteU32(holder, key);
    Keep(key, 16);
  }

  // The modes the hooks decide by, and the registers of the round: garbage, or the
  // well-formed objects in r3 to r5.
  PPCContext Round(int round) {
    BravoMode.store(random_() % 2);
    ScavengeCustomizeActive.store(random_() % 2 == 0);
    SetScavengeScope({random_() % 3 == 0, 0});
    PPCContext ctx = Context();
    if (round % 2 == 1) {
      ctx.r3.u64 = Candidate();
      ctx.r4.u64 = Candidate();
      ctx.r5.u64 = Candidate();
    }
    if (const StagedCall* call = StagedCallOf(round)) {  // the round's random draws stay as they were
      if (call->lr != 0) ctx.lr = call->lr;
      ctx.r3.u64 = call->r3;
      ctx.r4.u64 = call->r4;
      ctx.r5.u64 = call->r5;
    }
    return ctx;
  }

  // The staged call whose registers the round hands to the hooks, or null.
  const StagedCall* StagedCallOf(int round) const {
    if (round % 8 != 7 || staged_calls_.empty()) return nullptr;
    return &staged_calls_[round / 8 % staged_calls_.size()];
  }

  uint32_t Candidate() {
    const auto& [object, bytes] = objects_list_[random_() % objects_list_.size()];
    return random_() % 4 == 0 ? object + (random_() % bytes & ~3u) : object;
  }
  void BreakAWord() {
    const auto& [object, bytes] = objects_list_[random_() % objects_list_.size()];
    const uint32_t at = object + (random_() % bytes & ~3u);
    if (at >= kGarbage + 0x8000 && at < kGarbage + 0x9000) return;  // the read-only page
    guest_.WriteU32(at, static_cast<uint32_t>(Register()));
  }

  GuestObjects objects_;
  std::vector<std::pair<uint32_t, uint32_t>> objects_list_;
  std::vector<StagedCall> staged_calls_;
  std::vector<uint32_t> templates_;
  uint32_t scavenge_data_ = 0;  // the scavenge customize data, its mission entity and argument
  uint32_t scavenge_entity_ = 0;
  uint32_t scavenge_argument_ = 0;
};

}  // namespace hostile
