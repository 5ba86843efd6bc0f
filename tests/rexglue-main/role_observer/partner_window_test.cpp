#include <gtest/gtest.h>
#include <rex/kernel.h>
#include <rex/translated.h>
#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "fixtures/hook_fakes.h"
#include "fixtures/temp_dir.h"
#include "gear_scene.h"
#include "soldier_observer/soldier_observer.h"

// The partner gear window on the manual clock, on a main guest thread, without switches
// (the quality-of-life gear fix on).

namespace {

using gear_scene::FindDouble;
using gear_scene::GuestMemory;

constexpr uint32_t kTranslations[] = {0x832EB590, 0x832F1FE0, 0x82EEB0A8, 0x832F34A0, 0x832F43C0,
                                      0x832F35C8, 0x83061C00, 0x83006B38, 0x832ED0F8, 0x832ECDC0,
                                      0x83915F70, 0x82DC5F78, 0x82F772C8, 0x82DBF3A8};
// Requests (mask, outfit, tattoo), then the applies of outfit, skin, tattoo and mask.
constexpr uint32_t kMaskRequest = 0x832F34A0;
constexpr uint32_t kOutfitRequest = 0x832F43C0;
constexpr uint32_t kTattooRequest = 0x832F35C8;
constexpr uint32_t kOutfitApply = 0x83006B38;
constexpr uint32_t kSkinBind = 0x82F772C8;
constexpr uint32_t kTattooApply = 0x832ED0F8;
constexpr uint32_t kMaskApply = 0x832ECDC0;

// The human with its gear in place and the partner whose gear the game applies as the
// doubles say: assets resident by id (`resident_`), the outfit apply attaching the
// partner's profile outfit.
class GearWindowTest : public gear_scene::GearScene {
 protected:
  GearWindowTest() : thread_(3, true, true) {
    players_.Write({{0, 0}, {1, 1}});
    fixtures::StampPairs(guest_, 10, 20);
    fixtures::TextureManager(objects_, 0x4ABC0000);
    const uint32_t human = players_.Soldier(0);
    human_mesh_ = fixtures::MeshComponent(objects_, 3);
    fixtures::ComponentTable(objects_, human,
                             {{fixtures::GearComponent(objects_, {human, 1, 1, 0x51}), 12}, {human_mesh_, 12}});
    partner_gear_ = fixtures::GearComponent(objects_, {players_.Soldier(1), 1, 0, 0});
    partner_mesh_ = fixtures::MeshComponent(objects_, 3);
    fixtures::ComponentTable(objects_, players_.Soldier(1), {{partner_gear_, 12}, {partner_mesh_, 12}});
    for (const uint32_t address : kTranslations) {
      FindDouble(address)->Program([this, address](PPCContext& ctx, uint8_t*) { Answer(address, ctx); });
    }
    fixtures::ManualClock::Advance(100000);
    BravoMode.store(1);  // the partner wears Alpha's gear: the window applies it
    SoldierPairRevision.fetch_add(1);
  }
  ~GearWindowTest() override {
    for (const uint32_t address : kTranslations) FindDouble(address)->Reset();
    PartnerGearActive.store(0);
    LocalCoopDetected.store(0);
    ScavengeCustomizeActive.store(false);
    ScavengeMaskVariant.store(false);
    ScavengeLevel.store(false);
    SetEnvironmentVariableW(L"QZ7_PARTNER_CONFIG", nullptr);
    // The next test starts with a key of its own and without the partner's apply state.
    SoldierPairRevision.fetch_add(1);
    players_.Write({});
    Update();
  }

  void Answer(uint32_t address, PPCContext& ctx) {
    order_.push_back(address);
    if (GearScene::Answer(address, ctx)) return;
    switch (address) {
      case 0x83061C00:
        ctx.r3.u64 = ctx.r3.u32 == players_.Soldier(1) ? partner_gear_ : 0;
        break;
      case kOutfitApply:
        guest_.WriteU32(partner_gear_ + 0xD2C, ctx.r4.u32);
        guest_.WriteU8(partner_gear_ + 0xD2A, 1);
        break;
      case 0x82DC5F78:
        guest_.WriteU32(ctx.r3.u32, 0x4CCC0000);
        break;
      default:
        break;
    }
  }
  void ResideAll() { resident_ = {0xA044, 0xA04C, 0xA060}; }
  void Update() {
    PPCContext ctx{};
    ctx.r1.u64 = GuestMemory::kStackTop - 0x800;
    ctx.lr = 0x82F00000;  // the hook's caller
    Qz7UpdateEquipment(ctx, guest_.base(), true);
  }
  // Calls on the window path every `step` ms for `milliseconds`.
  void Run(uint64_t milliseconds, uint64_t step = 50) {
    for (uint64_t t = 0; t < milliseconds; t += step) {
      Update();
      fixtures::ManualClock::Advance(step);
    }
  }
  uint64_t Calls(uint32_t address) const { return FindDouble(address)->call_count(); }
  // The file's last write a minute after now, as a save would leave it.
  static void MoveWriteTimeOn(const std::filesystem::path& file) {
    FILETIME later{};
    GetSystemTimeAsFileTime(&later);
    const HANDLE handle =
        CreateFileW(file.wstring().c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ULARGE_INTEGER shifted{{later.dwLowDateTime, later.dwHighDateTime}};
    shifted.QuadPart += 600000000;
    later = {shifted.LowPart, shifted.HighPart};
    SetFileTime(handle, nullptr, nullptr, &later);
    CloseHandle(handle);
  }
  // The requests and applies among the game functions called, in order.
  std::vector<uint32_t> GearCalls() const {
    std::vector<uint32_t> gear;
    for (const uint32_t address : order_) {
      if (std::set<uint32_t>{kMaskRequest, kOutfitRequest, kTattooRequest, kOutfitApply, kSkinBind, kTattooApply,
                             kMaskApply}
              .count(address) != 0) {
        gear.push_back(address);
      }
    }
    return gear;
  }

  rex::system::XThread thread_;
  uint32_t partner_gear_ = 0;
  uint32_t partner_mesh_ = 0;  // the partner's component with a loaded mesh
  uint32_t human_mesh_ = 0;    // the human's component with a loaded mesh
  std::vector<uint32_t> order_;
};

TEST_F(GearWindowTest, IncompleteGearIsCheckedFastThenSlowlyAndTheWindowClosesAt30Seconds) {
  resident_ = {0xA04C};  // the outfit apply never attaches: each check tries it again
  FindDouble(kOutfitApply)->Program();
  Run(31000);
  EXPECT_EQ(Calls(0x83061C00), 20u + 25u) << "every 250 ms for 5 s, then every second";
  EXPECT_EQ(log_.Count("QZ7_QOL_GEAR_WINDOW closed after 30000 ms complete=false"), 1u);
  Run(5000);
  EXPECT_EQ(Calls(0x83061C00), 45u) << "closed until the key changes";
  const size_t opened = log_.Count("QZ7_QOL_GEAR_WINDOW open spawn=");
  SoldierPairRevision.fetch_add(1);
  Run(100);
  EXPECT_EQ(log_.Count("QZ7_QOL_GEAR_WINDOW open spawn="), opened + 1);
  EXPECT_EQ(Calls(0x83061C00), 46u);
}

// A closed window takes no lock while nothing is due, and still sees what is.
TEST_F(GearWindowTest, AClosedWindowKeepsPreloadingAndWatchingTheSelectionFile) {
  fixtures::TempDir dir;
  const std::filesystem::path file = dir / "partner-equipment.ini";
  ASSERT_TRUE(fixtures::WriteFile(file, "[equipment]\r\nmask=0\r\ntattoo=0\r\noutfit=0\r\n"));
  SetEnvironmentVariableW(L"QZ7_PARTNER_CONFIG", file.wstring().c_str());
  PartnerGearActive.store(1);
  SoldierPairRevision.fetch_add(1);
  Run(31000);
  ASSERT_EQ(log_.Count("QZ7_QOL_GEAR_WINDOW closed after 30000 ms complete=false"), 1u);
  const uint64_t records = Calls(0x832EB590);
  Run(10000);
  EXPECT_EQ(Calls(0x832EB590), records + 5) << "a preload attempt every 2 s: nothing is resident";
  BravoMode.store(0);
  Run(50);
  EXPECT_EQ(Calls(0x832EB590), records + 6) << "a new preload key: an attempt at once";
  const size_t opened = log_.Count("QZ7_QOL_GEAR_WINDOW open spawn=");
  MoveWriteTimeOn(file);
  Run(2100);
  EXPECT_EQ(log_.Count("QZ7_QOL_GEAR_WINDOW open spawn="), opened + 1) << "the saved selection opens the window";
}

TEST_F(GearWindowTest, CompleteGearClosesTheWindowFourSecondsAfterItOpened) {
  Run(1200);
  // The preload's requests (outfit, tattoo, mask), then the check's (mask, outfit, tattoo).
  EXPECT_EQ(GearCalls(), (std::vector<uint32_t>{kOutfitRequest, kTattooRequest, kMaskRequest, kMaskRequest,
                                                kOutfitRequest, kTattooRequest}));
  ResideAll();
  order_.clear();
  Run(6000);
  EXPECT_EQ(GearCalls(), (std::vector<uint32_t>{kOutfitApply, kSkinBind, kTattooApply, kMaskApply}));
  EXPECT_EQ(log_.Count("QZ7_QOL_GEAR_WINDOW closed after 4000 ms complete=true"), 1u);
  EXPECT_TRUE(log_.Contains(
      fmt::format("QZ7_PARTNER_EQUIPMENT mask apply invoked id={} partner={:08X}", 0xA044, players_.Soldier(1))));
  ASSERT_EQ(Calls(kMaskApply), 1u);
  ASSERT_EQ(Calls(kTattooApply), 1u);
  EXPECT_EQ(FindDouble(kMaskApply)->calls().at(0).r3.u32, slots_.mask[1]);
  EXPECT_EQ(FindDouble(kTattooApply)->calls().at(0).r4.u32, Asset(0xA060));
  for (const uint32_t address : kTranslations) {
    for (const PPCContext& call : FindDouble(address)->calls()) {
      ASSERT_EQ(call.lr, 0x82FAAC18u) << "the hook's own address, not its caller: " << std::hex << address;
    }
  }
}

TEST_F(GearWindowTest, ScavengeLookLeavesTheOutfitToTheMissionAndTheMaskToItsPhase) {
  ResideAll();
  ScavengeCustomizeActive.store(true);
  LookGeneration.fetch_add(1);
  Run(2000);
  EXPECT_EQ(GearCalls(), (std::vector<uint32_t>{kSkinBind, kTattooApply}));
  ScavengeMaskVariant.store(true);
  order_.clear();
  Run(2000);
  EXPECT_EQ(GearCalls(), (std::vector<uint32_t>{kMaskApply}));
}

TEST_F(GearWindowTest, AScavengeLevelWithoutItsStageEndsThreeSecondsAfterThePartnerSpawned) {
  ResideAll();
  ScavengeLevel.store(true);
  Run(3100);  // the partner spawns at the first check; checks every 250 ms
  EXPECT_TRUE(ScavengeLevel.load()) << "3000 ms after the spawn";
  const uint32_t revision = LookGeneration.load();
  Run(300);
  EXPECT_FALSE(ScavengeLevel.load());
  EXPECT_EQ(LookGeneration.load(), revision + 1);
  EXPECT_EQ(log_.Count("QZ7_MISSION_LOOK no Drogenlabor stage within 3 s of partner spawn -> normal gear"), 1u);
}

TEST_F(GearWindowTest, ADisabledPartnerComponentGetsNothingAndCompletesTheWindow) {
  ResideAll();
  guest_.WriteU8(partner_gear_ + 0xD29, 0);
  Run(6000);
  EXPECT_EQ(GearCalls(), std::vector<uint32_t>{});
  EXPECT_EQ(log_.Count("QZ7_QOL_GEAR_WINDOW closed after 4000 ms complete=true"), 1u);
}

// Outside Bravo mode and without a selection the partner keeps the game's gear, unless
// its body was missing.
TEST_F(GearWindowTest, APartnerWithoutABodyAtTheStartGetsItsGearOutsideBravoMode) {
  BravoMode.store(0);
  resident_ = {0xA048, 0xA050, 0xA064};  // Bravo's gear, the partner's outside Bravo mode
  const uint32_t mesh = fixtures::MeshOf(guest_, partner_mesh_);
  guest_.WriteU8(mesh + 5, 1);
  FindDouble(kOutfitApply)->Program([&](PPCContext& ctx, uint8_t*) {
    Answer(kOutfitApply, ctx);
    guest_.WriteU8(mesh + 5, 3);  // the outfit brings the body
  });
  Run(1000);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_QOL_GEAR partner={:08X} component={:08X} body=00000000 missing=true "
                                        "component_changed=false body_changed=false",
                                        players_.Soldier(1), partner_gear_)));
  EXPECT_EQ(GearCalls(), (std::vector<uint32_t>{kOutfitApply, kSkinBind, kTattooApply, kMaskApply}));
}

// Outside Bravo mode, without a selection, a mission look or a missing body, the window
// completes on what the partner wears; the mission look alone still gives skin and tattoo.
TEST_F(GearWindowTest, OutsideBravoModeThePartnersOwnGearStaysUnlessAMissionLookIsOn) {
  BravoMode.store(0);
  resident_ = {0xA048, 0xA050, 0xA064};
  Run(6000);
  EXPECT_EQ(GearCalls(), std::vector<uint32_t>{});
  EXPECT_EQ(log_.Count("QZ7_QOL_GEAR_WINDOW closed after 4000 ms complete=true"), 1u);
  ScavengeCustomizeActive.store(true);
  LookGeneration.fetch_add(1);
  Run(2000);
  EXPECT_EQ(GearCalls(), (std::vector<uint32_t>{kSkinBind, kTattooApply}));
}

// The game swaps the partner's gear component while the window is open: the outfit goes
// onto the new component again, with skin, tattoo and mask.
TEST_F(GearWindowTest, ANewPartnerComponentGetsTheOutfitAgain) {
  ResideAll();
  Run(1000);
  ASSERT_EQ(Calls(kOutfitApply), 1u);
  const uint32_t old_component = partner_gear_;
  partner_gear_ = fixtures::GearComponent(objects_, {players_.Soldier(1), 1, 0, 0});
  fixtures::ComponentTable(objects_, players_.Soldier(1), {{partner_gear_, 12}, {partner_mesh_, 12}});
  order_.clear();
  Run(1000);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_QOL_GEAR partner={:08X} component={:08X} body={:08X} missing=false "
                                        "component_changed=true body_changed=false",
                                        players_.Soldier(1), partner_gear_,
                                        guest_.ReadU32(partner_mesh_ + 0x10))));
  EXPECT_EQ(GearCalls(), (std::vector<uint32_t>{kOutfitApply, kSkinBind, kTattooApply, kMaskApply}));
  ASSERT_EQ(Calls(kOutfitApply), 2u);
  EXPECT_EQ(FindDouble(kOutfitApply)->calls().back().r3.u32, partner_gear_);
  EXPECT_NE(partner_gear_, old_component);
}

TEST_F(GearWindowTest, SwitchFollowsTheSelectionFileAndOffKeepsWhatThePartnerWears) {
  fixtures::TempDir dir;
  const std::filesystem::path file = dir / "partner-equipment.ini";
  const std::string mask = std::to_string(CatalogMasks()[2].id);
  ASSERT_TRUE(fixtures::WriteFile(file, "[equipment]\r\nmask=" + mask + "\r\ntattoo=0\r\noutfit=0\r\n"));
  SetEnvironmentVariableW(L"QZ7_PARTNER_CONFIG", file.wstring().c_str());
  BravoMode.store(0);
  ResideAll();
  for (const uint32_t id : {CatalogMasks()[2].id, CatalogMasks()[3].id}) guest_.WriteU32(Asset(id) + 8, id);
  resident_.insert({0xA050, 0xA064, CatalogMasks()[2].id, CatalogMasks()[3].id});
  PartnerGearActive.store(1);
  Run(1000);
  EXPECT_TRUE(log_.Contains("QZ7_PARTNER_EQUIPMENT F6 active=1 mask=" + mask + " outfit=0 tattoo=0"));
  ASSERT_EQ(Calls(kMaskApply), 1u);
  EXPECT_EQ(FindDouble(kMaskApply)->calls().back().r4.u32, Asset(CatalogMasks()[2].id));

  // Saved again during play: the window reopens within 2 s and the file is read again.
  const std::string other = std::to_string(CatalogMasks()[3].id);
  ASSERT_TRUE(fixtures::WriteFile(file, "[equipment]\r\nmask=" + other + "\r\ntattoo=0\r\noutfit=0\r\n"));
  MoveWriteTimeOn(file);
  const size_t opened = log_.Count("QZ7_QOL_GEAR_WINDOW open spawn=");
  Run(2500);
  EXPECT_EQ(log_.Count("QZ7_QOL_GEAR_WINDOW open spawn="), opened + 1);
  EXPECT_TRUE(log_.Contains("QZ7_PARTNER_EQUIPMENT F6 active=1 mask=" + other));

  order_.clear();
  PartnerGearActive.store(0);
  Run(2000);
  EXPECT_TRUE(log_.Contains("QZ7_PARTNER_EQUIPMENT F6 active=0 mask=" + other));
  EXPECT_FALSE(PartnerEquipment.Load().loaded);
  for (const uint32_t address : GearCalls()) {
    EXPECT_TRUE(address == kMaskRequest || address == kOutfitRequest || address == kTattooRequest)
        << "nothing is undone or applied: " << std::hex << address;
  }
}

TEST_F(GearWindowTest, NothingRunsWithTwoHumansOrWhileTheGearCodeHoldsTheLock) {
  LocalCoopDetected.store(1);
  Run(1000);
  LocalCoopDetected.store(0);
  {
    const PartnerGearCallScope scope;
    Run(1000);
  }
  EXPECT_EQ(order_, std::vector<uint32_t>{});
  Run(100);
  EXPECT_NE(order_, std::vector<uint32_t>{});
}

TEST_F(GearWindowTest, GateOpensTheWindowForPlayersOnTheMainThreadOnly) {
  const uint32_t player = players_.Player(0);
  PPCContext ctx{};
  ctx.r1.u64 = GuestMemory::kStackTop - 0x800;
  PartnerGearGate(ctx, guest_.base(), {players_.Soldier(0), 0x82F00001}, fixtures::ManualClock::Now());
  {
    rex::system::XThread other(4, true, false);
    PartnerGearGate(ctx, guest_.base(), {player, 0x82F00002}, fixtures::ManualClock::Now());
    PartnerGearGate(ctx, guest_.base(), {player, 0x82F00002}, fixtures::ManualClock::Now());
  }
  EXPECT_EQ(order_, std::vector<uint32_t>{});
  PartnerGearGate(ctx, guest_.base(), {player, 0x82F00003}, fixtures::ManualClock::Now());
  EXPECT_NE(order_, std::vector<uint32_t>{});
  EXPECT_EQ(log_.Count("QZ7_QOL_GEAR_SCOPE"), 3u) << "one line for each combination seen";
  EXPECT_TRUE(
      log_.Contains(fmt::format("QZ7_QOL_GEAR_SCOPE guest=true main=true guest_id=3 receiver={:08X} "
                                "vt=82A3F850 caller=82F00003 allowed=true",
                                player)));
}

// With QZ7_SKIN_BRAVO and QZ7_ROLE_TRACE (a process of its own): the human's arm skin with its key, and
// the trace of both soldiers' skin slots.
class GearWindowTraces : public GearWindowTest {
 protected:
  // The skins (the asset's word: +0x54 Alpha's, +0x58 Bravo's) bound to the human's mesh, in order.
  std::vector<uint32_t> HumanSkins() const {
    const std::vector<PPCContext> loads = FindDouble(0x82DC5F78)->calls();
    const std::vector<PPCContext> binds = FindDouble(kSkinBind)->calls();
    std::vector<uint32_t> skins;
    for (size_t i = 0; i < binds.size() && i < loads.size(); ++i) {
      if (binds[i].r3.u32 == human_mesh_) skins.push_back(loads[i].r5.u32);
    }
    return skins;
  }
  // F10 held for a second, then released for a second: one check sees each.
  void PressF10() {
    fixtures::FakeKeyboard::SetKeyDown(0x79, true);
    Run(1000);
    fixtures::FakeKeyboard::SetKeyDown(0x79, false);
    Run(1000);
  }
};

TEST_F(GearWindowTraces, SkinSlotsOfBothSoldiersAreTracedEveryFiveSeconds) {
  const uint32_t block = fixtures::MeshOf(guest_, human_mesh_);
  Run(12000);
  EXPECT_EQ(log_.Count(fmt::format("QZ7_SKIN slots human soldier={:08X} block={:08X}: +0={:08X} +4={:08X} +8=",
                                   players_.Soldier(0), block, guest_.ReadU32(block), guest_.ReadU32(block + 4))),
            3u);
  EXPECT_EQ(log_.Count(fmt::format("QZ7_SKIN slots partner soldier={:08X} block=", players_.Soldier(1))), 3u);
  for (const std::string& line : log_.texts()) {
    if (!line.starts_with("QZ7_SKIN slots")) continue;
    EXPECT_NE(line.find(" +4C="), std::string::npos) << line;
    EXPECT_EQ(line.find(" +50="), std::string::npos) << "20 words: " << line;
  }
}

TEST_F(GearWindowTraces, F10SwitchesTheHumansArmSkinBetweenBravoAndAlpha) {
  Run(1000);
  EXPECT_EQ(HumanSkins(), std::vector<uint32_t>{0xA058}) << "Bravo's arm skin, once";
  PressF10();
  PressF10();
  fixtures::FakeKeyboard::SetOwnProcessInFront(false);
  PressF10();  // pressed in another window
  fixtures::FakeKeyboard::SetOwnProcessInFront(true);
  EXPECT_EQ(HumanSkins(), (std::vector<uint32_t>{0xA058, 0xA054, 0xA058}));
  EXPECT_EQ(log_.Count("QZ7_SKIN F10: human arm skin -> Alpha"), 1u);
  EXPECT_EQ(log_.Count("QZ7_SKIN F10: human arm skin -> Bravo"), 1u);

  BravoMode.store(0);
  PressF10();
  EXPECT_EQ(log_.Count("QZ7_SKIN F10: human arm skin -> Alpha"), 2u) << "the key also works outside Bravo mode";
  EXPECT_EQ(HumanSkins().size(), 3u) << "the skin is set only in it";
}

// With QZ7_AI_ALPHA_OUTFIT (a process of its own): outside Bravo mode and without a
// selection the partner still gets its gear.
using GearWindowWithAlphaOutfit = GearWindowTest;

TEST_F(GearWindowWithAlphaOutfit, ThePartnerGetsItsGearOutsideBravoMode) {
  BravoMode.store(0);
  resident_ = {0xA044, 0xA048, 0xA04C, 0xA050, 0xA060, 0xA064};
  Run(6000);
  EXPECT_EQ(Calls(kOutfitApply), 1u);
  EXPECT_EQ(Calls(kTattooApply), 1u);
  EXPECT_EQ(log_.Count("QZ7_QOL_GEAR_WINDOW closed after 4000 ms complete=true"), 1u);
}

// With the quality-of-life gear fix off and QZ7_AI_ALPHA_OUTFIT (a process of its own): a check every second on
// the game's client thread, none elsewhere.
class GearClientThreadWithoutLoadFix : public GearWindowTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fixtures::WriteFile("qz7_gear_load_fix_off.ini", "ausruestung_ladefix = aus\n"));
  }
  void ClientRun(uint64_t milliseconds) {
    for (uint64_t t = 0; t < milliseconds; t += 100) {
      PPCContext ctx{};
      ctx.r1.u64 = GuestMemory::kStackTop - 0x800;
      Qz7UpdateEquipment(ctx, guest_.base(), false);
      fixtures::ManualClock::Advance(100);
    }
  }
};

TEST_F(GearClientThreadWithoutLoadFix, ChecksEverySecondOnTheClientThreadOnly) {
  ClientThreadId.store(GetCurrentThreadId());
  ClientRun(3000);
  EXPECT_EQ(Calls(0x832EB590), 3u) << "one record read per check";
  PartnerGearActive.store(1);
  ClientRun(100);
  EXPECT_EQ(Calls(0x832EB590), 4u) << "a switch change checks at once";
  PartnerGearActive.store(0);

  ClientThreadId.store(GetCurrentThreadId() + 1);
  LastInPlayTick.store(fixtures::ManualClock::Now());
  ClientRun(2000);
  EXPECT_EQ(log_.Count("QZ7_CLIENT_THREAD gear loop gated"), 0u) << "the last check is recent";
  fixtures::ManualClock::Advance(2000);
  for (int i = 0; i < 3; ++i) {
    LastInPlayTick.store(fixtures::ManualClock::Now());
    ClientRun(1000);
  }
  EXPECT_EQ(log_.Count(fmt::format("QZ7_CLIENT_THREAD gear loop gated: current={} client={} bravo=true",
                                   GetCurrentThreadId(), GetCurrentThreadId() + 1)),
            1u);
  EXPECT_EQ(Calls(0x832EB590), 4u) << "no check off the client thread";
}

}  // namespace
