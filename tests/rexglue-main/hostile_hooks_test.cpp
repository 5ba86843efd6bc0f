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

// Every hook of the character-look, progression and role-swap layers on registers and
// guest memory that make no sense: each calls its translation once (a player-1 lookup
// may ask again), leaves the thread's scavenge scope as it found it and changes no guest
// byte but by the writes it makes by design. Run once without switches and once with all
// of them.

namespace {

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

bool InRange(uint32_t address, uint32_t begin, uint64_t size) { return address >= begin && address - begin < size; }

// The game time object's mode, rate and previous tick, its settings record's two frame
// limits and the client settings' interpolation flag.
bool GameTimeWrites(const PPCContext& ctx, const GuestSnapshot& before, uint32_t address) {
  const uint32_t object = ctx.r3.u32;
  const uint32_t settings = before.Word(object + 44);
  return InRange(address, object + 40, 4) || InRange(address, object + 48, 4) || InRange(address, object + 56, 4) ||
         InRange(address, settings + 32, 8) || address == before.Word(0x840BF59C) + 162;
}

// The entries of the timeline's entry range, whose times the halving moves.
bool TimelineEntryWrites(const PPCContext& ctx, const GuestSnapshot& before, uint32_t address) {
  const uint32_t begin = before.Word(ctx.r3.u32 + 760);
  return InRange(address, begin, uint64_t{before.Word(ctx.r3.u32 + 764)} - begin);
}

// The timer's ticks, rate and tick length, which the rate hook rescales.
bool TimerRateWrites(const PPCContext& ctx, const GuestSnapshot&, uint32_t address) {
  return InRange(address, ctx.r3.u32, 8) || InRange(address, ctx.r3.u32 + 32, 4);
}

// The words the look hooks exchange or set in the look pairs, the AI blueprint's shader
// data and the scavenge socket entry that the broken-objects test lays out:
// {address, bytes}.
std::vector<std::pair<uint32_t, uint32_t>> look_swap_words;
bool LookSwapWrites(const PPCContext&, const GuestSnapshot&, uint32_t address) {
  for (const auto& [begin, size] : look_swap_words) {
    if (InRange(address, begin, size)) return true;
  }
  return false;
}

const Hook kHooks[] = {
    {"sub_83428168", sub_83428168, 0x83428168, 1, 2}, {"sub_832C2A30", sub_832C2A30, 0x832C2A30, 1, 2},
    {"sub_832C5340", sub_832C5340, 0x832C5340}, {"sub_8342A750", sub_8342A750, 0x8342A750},
    {"sub_8342DE20", sub_8342DE20, 0x8342DE20}, {"sub_83433CD8", sub_83433CD8, 0x83433CD8},
    {"sub_834278F8", sub_834278F8, 0x834278F8}, {"sub_83132EF0", sub_83132EF0, 0x83132EF0},
    {"sub_832C8058", sub_832C8058, 0x832C8058}, {"sub_832EC0D8", sub_832EC0D8, 0x832EC0D8},
    {"sub_832F34A0", sub_832F34A0, 0x832F34A0}, {"sub_832F43C0", sub_832F43C0, 0x832F43C0},
    {"sub_832F35C8", sub_832F35C8, 0x832F35C8}, {"sub_830ABB10", sub_830ABB10, 0x830ABB10},
    {"sub_82FAAC18", sub_82FAAC18, 0x82FAAC18},
    {"sub_83F33C50", sub_83F33C50, 0x83F33C50, 1, 1, LookSwapWrites}, {"sub_84005168", sub_84005168, 0x84005168},
    {"sub_82F7C0B0", sub_82F7C0B0, 0x82F7C0B0}, {"sub_8313DE78", sub_8313DE78, 0x8313DE78, 1, 1, LookSwapWrites},
    {"sub_830064E8", sub_830064E8, 0x830064E8}, {"sub_830A0CC0", sub_830A0CC0, 0x830A0CC0},
    {"sub_83004BD0", sub_83004BD0, 0x83004BD0}, {"sub_83006B38", sub_83006B38, 0x83006B38},
    {"sub_8311B0E0", sub_8311B0E0, 0x8311B0E0}, {"sub_831593F0", sub_831593F0, 0x831593F0, 1, 1, LookSwapWrites},
    {"sub_83179468", sub_83179468, 0x83179468}, {"sub_830DF688", sub_830DF688, 0x830DF688},
    {"sub_83301E48", sub_83301E48, 0x83301E48}, {"sub_83303230", sub_83303230, 0x83303230},
    {"sub_82F7E2B8", sub_82F7E2B8, 0x82F7E2B8}, {"sub_834D14C8", sub_834D14C8, 0x834D14C8},
    {"sub_834D1650", sub_834D1650, 0x834D1650}, {"sub_834D2960", sub_834D2960, 0x834D2960},
    {"sub_834DD438", sub_834DD438, 0x834DD438}, {"sub_834DD5C8", sub_834DD5C8, 0x834DD5C8},
    {"sub_834C95B8", sub_834C95B8, 0x834C95B8}, {"sub_834D83E8", sub_834D83E8, 0x834D83E8},
    {"sub_82F7A610", sub_82F7A610, 0x82F7A610}, {"sub_82E73440", sub_82E73440, 0x82E73440},
    {"sub_82EED220", sub_82EED220, 0x82EED220, 1, 1, GameTimeWrites}, {"sub_82EE7028", sub_82EE7028, 0x82EE7028, 1, 1, TimerRateWrites},
    {"sub_82EE7048", sub_82EE7048, 0x82EE7048}, {"sub_82EE70B8", sub_82EE70B8, 0x82EE70B8},
    {"sub_82EE70F0", sub_82EE70F0, 0x82EE70F0}, {"sub_83A24E20", sub_83A24E20, 0x83A24E20},
    {"sub_82DEA590", sub_82DEA590, 0x82DEA590}, {"sub_82DE9028", sub_82DE9028, 0x82DE9028},
    {"sub_82F72A80", sub_82F72A80, 0x82F72A80}, {"sub_82F60010", sub_82F60010, 0x82F60010},
    {"sub_82FF3F10", sub_82FF3F10, 0x82FF3F10}, {"sub_82FF3FB0", sub_82FF3FB0, 0x82FF3FB0},
    {"sub_830733D8", sub_830733D8, 0x830733D8}, {"sub_82FBDC28", sub_82FBDC28, 0x82FBDC28},
    {"sub_83A568F0", sub_83A568F0, 0x83A568F0},
    {"sub_82FBD948", sub_82FBD948, 0x82FBD948}, {"sub_82FBD970", sub_82FBD970, 0x82FBD970},
    {"sub_82FBDBC8", sub_82FBDBC8, 0x82FBDBC8}, {"sub_82FBFC70", sub_82FBFC70, 0x82FBFC70},
    {"sub_82FBFD28", sub_82FBFD28, 0x82FBFD28}, {"sub_82FBE8D0", sub_82FBE8D0, 0x82FBE8D0},
    {"sub_82DA6198", sub_82DA6198, 0x82DA6198}, {"sub_82E5C2F8", sub_82E5C2F8, 0x82E5C2F8},
    {"sub_830E4F38", sub_830E4F38, 0x830E4F38}, {"sub_832F13C8", sub_832F13C8, 0x832F13C8},
    {"sub_832E8958", sub_832E8958, 0x832E8958, 1, 2}, {"sub_82FAB258", sub_82FAB258, 0x82FAB258},
    {"sub_832F3F28", sub_832F3F28, 0x832F3F28},       {"sub_832EE030", sub_832EE030, 0x832EE030, 0, 1},
    {"sub_834ABB58", sub_834ABB58, 0x834ABB58},
    {"sub_82CBC970", sub_82CBC970, 0x82CBC970}, {"sub_832279A0", sub_832279A0, 0x832279A0},
    {"sub_83396DF0", sub_83396DF0, 0x83396DF0}, {"sub_82E300E0", sub_82E300E0, 0x82E300E0},
    {"sub_83870960", sub_83870960, 0x83870960}, {"sub_83870680", sub_83870680, 0x83870680},
    {"sub_8386BAF8", sub_8386BAF8, 0x8386BAF8}, {"sub_838A2920", sub_838A2920, 0x838A2920},
    {"sub_8386FF30", sub_8386FF30, 0x8386FF30}, {"sub_82E2E8F8", sub_82E2E8F8, 0x82E2E8F8},
    {"sub_83870188", sub_83870188, 0x83870188}, {"sub_8386E750", sub_8386E750, 0x8386E750},
    {"sub_83868B30", sub_83868B30, 0x83868B30}, {"sub_8386AFF8", sub_8386AFF8, 0x8386AFF8},
    {"sub_838A6780", sub_838A6780, 0x838A6780}, {"sub_82EF54C8", sub_82EF54C8, 0x82EF54C8, 1, 1, TimelineEntryWrites},
    {"sub_82EF5178", sub_82EF5178, 0x82EF5178, 1, 1, TimelineEntryWrites}, {"sub_82EF4D20", sub_82EF4D20, 0x82EF4D20, 1, 1, TimelineEntryWrites},
    {"sub_82EF5818", sub_82EF5818, 0x82EF5818, 1, 1, TimelineEntryWrites}, {"sub_83036FE0", sub_83036FE0, 0x83036FE0, 1, 1, TimelineEntryWrites},
    {"sub_82D50290", sub_82D50290, 0x82D50290}, {"sub_82FC4368", sub_82FC4368, 0x82FC4368},
    {"sub_83234888", sub_83234888, 0x83234888}, {"sub_834A4560", sub_834A4560, 0x834A4560},
    {"sub_83227438", sub_83227438, 0x83227438}, {"sub_83497DF0", sub_83497DF0, 0x83497DF0},
    {"sub_830A54C0", sub_830A54C0, 0x830A54C0}, {"sub_8349E4C0", sub_8349E4C0, 0x8349E4C0},
    {"sub_83227B30", sub_83227B30, 0x83227B30}, {"sub_832D87F8", sub_832D87F8, 0x832D87F8},
    {"sub_832D8550", sub_832D8550, 0x832D8550},
    {"sub_82D57A70", sub_82D57A70, 0x82D57A70}, {"sub_82D5FB88", sub_82D5FB88, 0x82D5FB88},
    {"sub_82D67760", sub_82D67760, 0x82D67760}, {"sub_833C87B8", sub_833C87B8, 0x833C87B8},
    {"sub_82D409B0", sub_82D409B0, 0x82D409B0},
    {"sub_82E61968", sub_82E61968, 0x82E61968}, {"sub_82F70C00", sub_82F70C00, 0x82F70C00},
    {"sub_82E55158", sub_82E55158, 0x82E55158}, {"sub_82F86A48", sub_82F86A48, 0x82F86A48},
    {"sub_82FFEE60", sub_82FFEE60, 0x82FFEE60},
    {"sub_83323F50", sub_83323F50, 0x83323F50}, {"sub_83321E20", sub_83321E20, 0x83321E20},
    {"sub_83356FA0", sub_83356FA0, 0x83356FA0}, {"sub_83350AB0", sub_83350AB0, 0x83350AB0},
    {"sub_83357CC8", sub_83357CC8, 0x83357CC8}, {"sub_82E247F8", sub_82E247F8, 0x82E247F8},
    {"sub_832AC558", sub_832AC558, 0x832AC558}, {"sub_82E5D630", sub_82E5D630, 0x82E5D630},
    {"sub_82E581C8", sub_82E581C8, 0x82E581C8}, {"sub_8335AE00", sub_8335AE00, 0x8335AE00},
    {"sub_82E56538", sub_82E56538, 0x82E56538}, {"sub_8313A170", sub_8313A170, 0x8313A170},
    {"sub_830733E0", sub_830733E0, 0x830733E0},
    {"sub_8323EB20", sub_8323EB20, 0x8323EB20}, {"sub_832405A0", sub_832405A0, 0x832405A0},
    {"sub_8323F850", sub_8323F850, 0x8323F850}, {"sub_8323EC58", sub_8323EC58, 0x8323EC58},
    {"sub_8323FDF8", sub_8323FDF8, 0x8323FDF8}, {"sub_83A34EE0", sub_83A34EE0, 0x83A34EE0},
    {"sub_83A34F80", sub_83A34F80, 0x83A34F80}, {"sub_8323EAA0", sub_8323EAA0, 0x8323EAA0},
    {"sub_82D4FC68", sub_82D4FC68, 0x82D4FC68}, {"sub_82D4F320", sub_82D4F320, 0x82D4F320},
    {"sub_82D517A8", sub_82D517A8, 0x82D517A8}, {"sub_82D51880", sub_82D51880, 0x82D51880},
    {"sub_83037550", sub_83037550, 0x83037550}, {"sub_83037508", sub_83037508, 0x83037508},
    {"sub_832A4EA0", sub_832A4EA0, 0x832A4EA0}, {"sub_832A5198", sub_832A5198, 0x832A5198},
    {"sub_833390C0", sub_833390C0, 0x833390C0}, {"sub_83339288", sub_83339288, 0x83339288},
    {"sub_83338600", sub_83338600, 0x83338600}, {"sub_832A8988", sub_832A8988, 0x832A8988},
    {"sub_832A9AC8", sub_832A9AC8, 0x832A9AC8}, {"sub_832AA798", sub_832AA798, 0x832AA798},
    {"sub_832ABF30", sub_832ABF30, 0x832ABF30}, {"sub_82E15AF0", sub_82E15AF0, 0x82E15AF0},
    {"sub_833E6050", sub_833E6050, 0x833E6050}, {"sub_82D76860", sub_82D76860, 0x82D76860},
    {"sub_82E3D420", sub_82E3D420, 0x82E3D420}, {"sub_830320E0", sub_830320E0, 0x830320E0, 0, 1},
    {"sub_82EC07F8", sub_82EC07F8, 0x82EC07F8}, {"sub_82E76348", sub_82E76348, 0x82E76348},
    {"sub_82E75D70", sub_82E75D70, 0x82E75D70}, {"sub_82CB5EF0", sub_82CB5EF0, 0x82CB5EF0},
    {"sub_82DCA510", sub_82DCA510, 0x82DCA510}, {"sub_82DC27B0", sub_82DC27B0, 0x82DC27B0},
    {"sub_82EC9830", sub_82EC9830, 0x82EC9830}, {"sub_8301C4F0", sub_8301C4F0, 0x8301C4F0},
    {"sub_82D6F4A0", sub_82D6F4A0, 0x82D6F4A0}, {"sub_82EA8058", sub_82EA8058, 0x82EA8058},
    {"sub_82DC6CD8", sub_82DC6CD8, 0x82DC6CD8}, {"sub_82DCAED0", sub_82DCAED0, 0x82DCAED0},
    {"sub_82DC4508", sub_82DC4508, 0x82DC4508}, {"sub_82EC0788", sub_82EC0788, 0x82EC0788},
    {"sub_82D12248", sub_82D12248, 0x82D12248},
};

// The named hooks and the delta-time probe wrappers, as the function table holds them.
const std::vector<Hook>& Hooks() {
  static const std::vector<Hook> hooks = [] {
    std::vector<Hook> all(std::begin(kHooks), std::end(kHooks));
    for (const GuestFunctionEntry& entry : rex::translated::FunctionTable()) {
      for (const DtProbeRow& row : DtProbeTable()) {
        if (row.function == entry.guest) {
          all.push_back({"DtProbeWrapper", entry.host, entry.guest});
          break;
        }
      }
    }
    return all;
  }();
  return hooks;
}

// Type words and names the hooks look for, so that garbage leads them down their paths.
constexpr uint32_t kTypeWords[] = {0x82ACFD28, 0x82A627AC, 0x82A6D300, 0x82C02D1C, 0x82A588C0, 0x82A6D338,
                                   0x82A23CB4, 0x82A7C0CC, 0x82A7B8D8, 0x82A9F244, 0x0C487271,
                                   0x005973B9, 0x5E75ED67, 0x25514861, 0x82A1CAB4,
                                   0x82AAB0D0, 0x82A576F0, 0x82A3F850, 0x0C40910A, 0xC6F3092E, 0x0C9EE86D,
                                   0x0C426471, 0x82B40000, 0x82CB1000, 0x82A26788, 0x01000080, 0x82A2CFD8};
const char* const kNames[] = {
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

constexpr uint32_t kGarbage = 0x40400000;
constexpr uint32_t kGarbageSize = 0x40000;
constexpr uint32_t kBoundary = 0xDFFFF000;  // two pages around the jump of the mapping

// r1 and the per-thread values of the voice hooks as the hook found them.
void ExpectThreadStateKept(const PPCContext& before, const PPCContext& after, const Hook& hook) {
  ASSERT_EQ(after.r1.u64, before.r1.u64) << hook.name;
  ASSERT_EQ(VoiceSelectSoldier(), 0u) << hook.name;
  ASSERT_EQ(VoiceSelectPlayer(), 0u) << hook.name;
  ASSERT_FALSE(InVoiceRebind()) << hook.name;
  ASSERT_EQ(ActiveOnoPackageRecord(), nullptr) << hook.name;
  ASSERT_EQ(ControlCallBusy.load(), 0u) << hook.name;
}

class HostileGuestData : public testing::Test {
 protected:
  HostileGuestData() : random_(20261219) {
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
                                            0x82F6F200, 0x82F6F1C4};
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

TEST_F(HostileGuestData, EveryHookCallsItsTranslationOnceAndRestoresTheScavengeScope) {
  SettleTheUnlockThreads();
  for (int round = 0; round < 400; ++round) {
    BravoMode.store(round % 2);
    ScavengeCustomizeActive.store(round % 3 == 0);
    const bool scope = round % 4 == 0;
    SetScavengeScope({scope, 0x40ABC000});
    if (round % 100 == 0) {  // an aim trace burst records for 100 rounds, the next one ends and dumps at once
      AimBurstDeadline.store(fixtures::ManualClock::Now() + (round % 200 == 0 ? 1'000'000 : 0));
      AimBurstOn.store(true);
    }
    const PPCContext ctx = Context();
    snapshot_.Take();
    for (const Hook& hook : Hooks()) {
      ASSERT_NO_FATAL_FAILURE(CallHostile(hook, ctx, round));
      ASSERT_EQ(CurrentScavengeScope().inside, scope) << hook.name;
      ASSERT_EQ(CurrentScavengeScope().soldier, 0x40ABC000u) << hook.name;
    }
  }
  SetScavengeScope({});
  AimBurstOn.store(false);
}

// Replaced only to run through the module's table: the registers pass untouched.
TEST_F(HostileGuestData, PassThroughsCallOnlyTheirTranslation) {
  for (const GuestAddress address : kMenuLightPassThroughs) {
    GuestFunction hook = nullptr;
    for (const GuestFunctionEntry& entry : rex::translated::FunctionTable()) {
      if (entry.guest == address) hook = entry.host;
    }
    ASSERT_NE(hook, nullptr) << std::hex << address;
    FindDouble(address)->Program();
    for (int round = 0; round < 20; ++round) {
      PPCContext ctx = Context();
      const PPCContext given = ctx;
      hook(ctx, guest_.base());
      ASSERT_EQ(FindDouble(address)->call_count(), round + 1u) << std::hex << address;
      const PPCContext seen = FindDouble(address)->calls().back();
      EXPECT_EQ(seen.r3.u64, given.r3.u64);
      EXPECT_EQ(seen.r4.u64, given.r4.u64);
      EXPECT_EQ(seen.lr, given.lr);
    }
    FindDouble(address)->Reset();
  }
}

// Well-formed objects of every kind the hooks read, whose words are then broken one by
// one: the hooks follow them as far as they still make sense.
class BrokenObjects : public HostileGuestData {
 protected:
  BrokenObjects() : objects_(guest_, 0x40600000, 0x80000) {
    snapshot_.Add(guest_, {0x40600000, 0x80000});
    BuildLookPairs();
    BuildSpawns();
    BuildScavenge();
    BuildVisuals();
    BuildShop();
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
    const uint32_t data =
        Keep(fixtures::CustomizeData(objects_, {"Gameplay/Spawners/KT2_Scavenge_CustomizeData", {{lab}}}), 160);
    Keep(fixtures::MissionEntity(objects_, data), 32);
    Keep(fixtures::MissionCustomizeArgument(objects_), 16);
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
  std::vector<uint32_t> templates_;
};

TEST_F(BrokenObjects, EveryHookCallsItsTranslationOnceWhileTheObjectsBreak) {
  SettleTheUnlockThreads();
  for (int round = 0; round < 300; ++round) {
    BravoMode.store(random_() % 2);
    ScavengeCustomizeActive.store(random_() % 2 == 0);
    const bool scope = random_() % 3 == 0;
    SetScavengeScope({scope, 0});
    if (round % 2 == 1) BreakAWord();
    PPCContext ctx = Context();
    ctx.r3.u64 = Candidate();
    ctx.r4.u64 = Candidate();
    ctx.r5.u64 = Candidate();
    snapshot_.Take();
    for (const Hook& hook : Hooks()) {
      ASSERT_NO_FATAL_FAILURE(CallHostile(hook, ctx, round));
      ASSERT_EQ(CurrentScavengeScope().inside, scope) << hook.name;
    }
  }
  SetScavengeScope({});
}

}  // namespace
