/*
 * Checks how soldier_observer reacts when the game handles a spawn object. The tests build spawn
 * objects, templates and customize data in guest memory and pass them to the two hooked functions,
 * mostly through Observe. Depending on the switches of the process, an observation counts player
 * spawns, sets the tutorial and front-end flags, logs the spawner, rewrites looks, identities or
 * shader slots, or starts a scan thread. The counter and flags belong to the process and not to
 * the fixture, so counts are compared with a value read beforehand, and the order of observations
 * within a test matters.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "role_observer/role_observer.h"
#include "soldier_observer/soldier_observer.h"

// Each suite runs in a process of its own with its switches (see tests/CMakeLists.txt).

namespace {

using fixtures::FakeSleep;
using fixtures::GuestMemory;
using fixtures::GuestObjects;
using fixtures::LogCapture;
using rex::translated::FindDouble;

// Base of the suites below, which differ in the switches their process runs with. It gives both
// hooked functions a fixed answer and offers builders for the objects a spawn refers to.
class Spawns : public testing::Test {
 protected:
  Spawns() : objects_(guest_, fixtures::NextObjectWindow(), 0x80000) {
    fixtures::AlphaVoiceName(guest_);
    FindDouble(0x83F33C50)->Program([](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 0x84296F64; });
    FindDouble(0x84005168)->Program([](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 0x842C6518; });
  }
  ~Spawns() override {
    FindDouble(0x83F33C50)->Reset();
    FindDouble(0x84005168)->Reset();
    // BravoMode is shared by the whole process, so a value set during one test would reach the
    // next.
    BravoMode.store(0);
  }

  // With data 0 the template gets customize data of its own, with one group holding the backpack,
  // so a test that cares only about the name need not build any.
  uint32_t Template(std::string_view name, uint32_t data = 0) {
    if (data == 0) data = fixtures::CustomizeData(objects_, {"Gameplay/Spawners/SomeCustomizeData", {{backpack()}}});
    return fixtures::SpawnTemplate(objects_, name, data);
  }
  // Created on first use and then kept, so the default templates of one test refer to the same
  // asset.
  uint32_t backpack() {
    if (backpack_ == 0) backpack_ = objects_.Named(fixtures::kUnlockAssetType, "Gameplay/Spawners/BackpackUnlockAsset");
    return backpack_;
  }
  // Player type 0 is the player, whose spawns can count; 1 is the partner, whose spawns do not.
  uint32_t Character(uint32_t spawn_template, uint32_t player_type = 0, uint32_t blueprint = 0) {
    return fixtures::SpawnObject(objects_, fixtures::kCharacterSpawnType, spawn_template, player_type, blueprint);
  }
  // A bot has an object type of its own. It is not counted as a player spawn, but its template
  // still decides the front-end flag.
  uint32_t Bot(uint32_t spawn_template, uint32_t blueprint = 0) {
    return fixtures::SpawnObject(objects_, fixtures::kBotSpawnType, spawn_template, 0, blueprint);
  }
  // Calls the first observation point with the object in r3 and the return address in lr, and
  // checks each time that the hook hands on the game's return value unchanged.
  void Observe(uint32_t object, uint32_t caller = 0x83F40010) {
    PPCContext ctx{};
    ctx.r3.u64 = object;
    ctx.lr = caller;
    sub_83F33C50(ctx, guest_.base());
    EXPECT_EQ(ctx.r3.u64, 0x84296F64u);
  }

  GuestMemory guest_;
  GuestObjects objects_;
  LogCapture log_;
  uint32_t backpack_ = 0;
};

// QZ7_LOOK_SWAP, QZ7_SOLDIER_TRACE, QZ7_AI_ALPHA_OUTFIT and QZ7_SKIN_DUMP set.
class SpawnObservation : public Spawns {};

TEST_F(SpawnObservation, PlayerSpawnsAreCountedAndTheFrontEndIsNoted) {
  const uint32_t tutorial = Template("Gameplay/Spawners/KT2SoldierSpawnTemplate_Tutorial");
  const uint32_t front_end = Template("Levels/FE_Main/FrontEndSpawnTemplate");
  const uint32_t level = Template("Gameplay/Spawners/Level03Template");
  const uint32_t short_name = Template("Short");
  const uint32_t nameless = Template("Gameplay/Spawners/Nameless");
  // The word at +8 is the address of the name; here it leads to memory that holds no string.
  guest_.WriteU32(nameless + 8, 0x50000000);
  // Type and template are valid here, so only the address, below the range of spawn objects, can
  // make the observer pass this one over.
  guest_.Commit(0x3FF00000, 0x1000);
  guest_.WriteU32(0x3FF00000, fixtures::kCharacterSpawnType);
  guest_.WriteU32(0x3FF00000 + 396, tutorial);
  const uint32_t other_kind = Character(tutorial);
  guest_.WriteU32(other_kind, 0x82A627B0);
  struct Step {
    const char* what;
    uint32_t object;
    uint32_t counted;
    bool tutorial, front_end;
  };
  // The rows depend on their order, as the flags carry over. Only a counted player spawn touches
  // the tutorial flag: the first row sets it, the partner and the front-end spawns leave it, and
  // the five-letter name clears it. The front-end flag follows the last template name that could
  // be read, whoever spawns, so the partner clears it and the bot sets it again. A player with an
  // unreadable name still counts but leaves the front-end flag as it was.
  const Step steps[] = {
      {"tutorial player", Character(tutorial), 1, true, false},
      {"front-end player", Character(front_end), 0, true, true},
      {"partner", Character(level, 1), 0, true, false},
      {"front-end bot", Bot(front_end), 0, true, true},
      {"five-letter name", Character(short_name), 1, false, false},
      {"front-end again", Bot(front_end), 0, false, true},
      {"unreadable name", Character(nameless), 1, false, true},
      {"unreadable template", Character(0x50000000), 0, false, true},
      {"below the spawn objects", 0x3FF00000, 0, false, true},
      {"another type", other_kind, 0, false, true},
  };
  const uint64_t sleeps = FakeSleep::Started();
  for (const Step& step : steps) {
    const uint32_t count = PlayerSpawnCount.load();
    Observe(step.object);
    EXPECT_EQ(PlayerSpawnCount.load(), count + step.counted) << step.what;
    EXPECT_EQ(TutorialSpawn.load(), step.tutorial) << step.what;
    EXPECT_EQ(FrontEndSpawn.load(), step.front_end) << step.what;
  }
  EXPECT_EQ(FakeSleep::Started(), sleeps);  // no unlock switch: no thread
  EXPECT_EQ(FindDouble(0x83F33C50)->call_count(), std::size(steps));
  EXPECT_TRUE(
      log_.Contains(fmt::format("QZ7_SPAWNER data={:08X} kind=character player_type=1 blueprint= "
                                "caller=83F40010",
                                steps[2].object)));
  EXPECT_FALSE(log_.Contains("QZ7_SPAWNER data=3FF00000"));
}

// The second hooked function must log the spawner just as the first does and return the game's own
// answer. The caller in the line is the lr of this call.
TEST_F(SpawnObservation, BothObservationPointsObserve) {
  const uint32_t object = Character(Template("Gameplay/Spawners/Level04Template"));
  PPCContext ctx{};
  ctx.r3.u64 = object;
  ctx.lr = 0x84005200;
  sub_84005168(ctx, guest_.base());
  EXPECT_EQ(ctx.r3.u64, 0x842C6518u);
  EXPECT_EQ(FindDouble(0x84005168)->call_count(), 1u);
  EXPECT_TRUE(
      log_.Contains(fmt::format("QZ7_SPAWNER data={:08X} kind=character player_type=0 blueprint= "
                                "caller=84005200",
                                object)));
}

TEST_F(SpawnObservation, UnchangedTemplateLogsOnceButTheLookSwapRunsEachTime) {
  const uint32_t alpha_head = objects_.Named(fixtures::kUnlockAssetType, "Gameplay/Spawners/AlphaHeadMeshUnlockAsset");
  const uint32_t bravo_head = objects_.Named(fixtures::kUnlockAssetType, "Gameplay/Spawners/BravoHeadMeshUnlockAsset");
  const uint32_t bravo_body = objects_.Named(fixtures::kUnlockAssetType, "Gameplay/Spawners/BravoMeshUnlockAsset");
  const uint32_t player_data = fixtures::CustomizeData(
      objects_, {"Gameplay/Spawners/KT2DefaultPlayerCustomizeData_RRChopper", {{alpha_head, bravo_head}}});
  const uint32_t partner_data = fixtures::CustomizeData(
      objects_, {"Gameplay/Spawners/PartnerCustomizeAIData_RRChopper", {{bravo_head}, {bravo_body}}});
  const uint32_t player = Character(Template("Gameplay/Spawners/KT2SoldierSpawnTemplate_RRChopper", player_data));
  const uint32_t partner =
      Character(Template("OldObjects/Soldiers/Templates/SpawnTemplate_Partner_RRChopper", partner_data), 1);
  // Kept so that the game's own groups array can be put back later, as a reload would do.
  const uint32_t game_groups = fixtures::GroupsOf(guest_, partner_data);
  Observe(player);
  Observe(partner);
  ASSERT_NE(fixtures::GroupsOf(guest_, partner_data), game_groups);  // the AI outfit rule
  guest_.WriteU32(partner_data + 12, game_groups);                   // the game reloads it
  Observe(player);
  EXPECT_EQ(log_.Count(fmt::format("QZ7_SPAWNER data={:08X}", player)), 1u);
  // Only the second observation of the player can write this line, since the reload comes just
  // before it. That shows the look swap ran although the spawner line was not repeated.
  EXPECT_TRUE(log_.Contains("QZ7_LOOK_SWAP data reloaded, surviving writes restored=0"));
  EXPECT_TRUE(
      log_.Contains(fmt::format("QZ7_SPAWNER_TPL {:08X} Gameplay/Spawners/KT2SoldierSpawnTemplate_RRChopper "
                                "customize={:08X} Gameplay/Spawners/KT2DefaultPlayerCustomizeData_RRChopper "
                                "mask= behaviour= voice=Bravo",
                                guest_.ReadU32(player + 396), player_data)));
}

// The AI soldier blueprint leads to shader data objects at depths 2 and 3.
TEST_F(SpawnObservation, NearestEmptyShaderSlotsOfTheAiSoldierGetTheGearsTextures) {
  // Writes only the type word; the test adds the references itself. The 512 bytes leave room for
  // the decoy at +256.
  const auto object = [&](uint32_t type) {
    const uint32_t address = objects_.Allocate(512);
    guest_.WriteU32(address, type);
    return address;
  };
  // Shader data refers to its slot names through an array at +100.
  const auto shader_data = [&](std::vector<uint32_t> names) {
    const uint32_t data = object(0x82A6D300);
    guest_.WriteU32(data + 100, objects_.Array(names));
    objects_.Allocate(16);  // an empty array's first element is no object
    return data;
  };
  const uint32_t blueprint = objects_.Named(0x82B00000, "Characters/Soldiers/AISoldier", 512);
  const uint32_t near_object = object(0x82B00010);
  const uint32_t far_object = object(0x82B00020);
  const uint32_t empty = shader_data({});
  const uint32_t named = shader_data({objects_.String("Foo_Map")});
  const uint32_t deeper = shader_data({});
  // Depth counts the steps from the blueprint. near_object is at 1; empty, and through the array
  // at +16 also named and far_object, are at 2; deeper, behind far_object, is at 3.
  guest_.WriteU32(blueprint + 12, near_object);
  guest_.WriteU32(near_object + 8, empty);
  // Decoys the walk must not reach: an element after the array's last one and the word
  // after the 63 it reads of an object.
  const uint32_t list = objects_.Array({named, far_object, shader_data({})});
  // The count is the word before the first element. Lowered from 3 to 2, it leaves the third
  // shader data in memory but outside the array.
  guest_.WriteU32(list - 4, 2);
  guest_.WriteU32(near_object + 16, list);
  // The 63 words after the type word lie at +4 to +252, so +256 is the first one out of reach.
  guest_.WriteU32(near_object + 256, shader_data({}));
  guest_.WriteU32(far_object + 4, deeper);
  const uint32_t spawn_template = Template("Gameplay/Spawners/AiSoldierTemplate");

  Observe(Bot(spawn_template, blueprint));
  // The word at +100 is read anew after the spawn, as three names do not fit the empty array it
  // pointed to before.
  const uint32_t slots = guest_.ReadU32(empty + 100);
  std::vector<std::string> names;
  for (const uint32_t name : guest_.ReadArray(slots)) names.push_back(ReadGuestString(guest_.base(), name));
  EXPECT_EQ(names, (std::vector<std::string>{"QZ7SoldierMaskTexture", "Tattoo_Map", "Skin_Diffuse_Map"}));
  // Only empty shader data at the nearest depth is filled. This one is empty too but a step
  // further away, and named already has a name of its own.
  EXPECT_EQ(guest_.ReadArray(guest_.ReadU32(deeper + 100)).size(), 0u);
  EXPECT_EQ(guest_.ReadArray(guest_.ReadU32(named + 100)).size(), 1u);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_AI_SLOTS data {:08X} depth=2 count=1: 'Foo_Map'", named)));
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_AI_SLOTS data {:08X} depth=3 count=0:", deeper)));
  EXPECT_TRUE(log_.Contains(fmt::format(
      "QZ7_AI_SLOTS data {:08X} now count=3: 'QZ7SoldierMaskTexture' 'Tattoo_Map' 'Skin_Diffuse_Map'", empty)));
  // The 3 are empty, named and deeper; reaching either decoy would raise the number.
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_AI_SLOTS ai blueprint {:08X}: 3 data, ", blueprint)));

  Observe(Bot(Template("Gameplay/Spawners/AiSoldierTemplate2"), blueprint));  // slots still in place
  EXPECT_EQ(log_.Count(fmt::format("QZ7_AI_SLOTS ai blueprint {:08X}", blueprint)), 1u);

  // A blueprint whose nearest shader data holds other names: nothing kept, so searched again.
  const uint32_t other_blueprint = objects_.Named(0x82B00000, "Characters/Soldiers/AISoldier", 512);
  guest_.WriteU32(other_blueprint + 4, shader_data({objects_.String("Bar_Map")}));
  Observe(Bot(Template("Gameplay/Spawners/AiSoldierTemplate3"), other_blueprint));
  Observe(Bot(Template("Gameplay/Spawners/AiSoldierTemplate4"), other_blueprint));
  EXPECT_EQ(log_.Count(fmt::format("QZ7_AI_SLOTS ai blueprint {:08X}: 1 data", other_blueprint)), 2u);

  // Arrays of up to 256 elements are walked to their last element; a longer one is not.
  const uint32_t long_blueprint = objects_.Named(0x82B00000, "Characters/Soldiers/AISoldier", 512);
  std::vector<uint32_t> elements(256, 0);
  elements.back() = shader_data({});
  const uint32_t at_cap = elements.back();
  guest_.WriteU32(long_blueprint + 12, objects_.Array(elements));
  // This array has 257 elements: the 256 above, at_cap among them, and one more shader data.
  // Walked to its end, it would make the search report 2 data instead of 1.
  elements.push_back(shader_data({}));
  guest_.WriteU32(long_blueprint + 16, objects_.Array(elements));
  Observe(Bot(Template("Gameplay/Spawners/AiSoldierTemplate5"), long_blueprint));
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_AI_SLOTS ai blueprint {:08X}: 1 data", long_blueprint)));
  EXPECT_EQ(guest_.ReadArray(guest_.ReadU32(at_cap + 100)).size(), 3u);
}

// Two templates share one customize data. The second spawn brings a new template and a new object,
// yet the dump must not repeat, because it goes by the customize data.
TEST_F(SpawnObservation, CustomizationDumpsOncePerCustomizeData) {
  const uint32_t skin = objects_.Named(0x82A23CC0, "qz7_assets/characters/primary/alpha/alpha_Skin");
  const uint32_t outfit = objects_.Named(fixtures::kUnlockAssetType, "QZ7_Customization/Outfits/AlphaOutfit");
  // The final 0 stands for a missing Bravo skin, which the dump must report as unreadable instead
  // of following it.
  const uint32_t asset = fixtures::CustomizationAsset(objects_, {1, 2, {{1, outfit}}, {}, skin, 0});
  fixtures::CustomizationChain(objects_, asset);
  const uint32_t data = fixtures::CustomizeData(objects_, {"Gameplay/Spawners/DumpedCustomizeData", {{backpack()}}});
  Observe(Character(Template("Gameplay/Spawners/DumpTemplateA", data)));
  Observe(Character(Template("Gameplay/Spawners/DumpTemplateB", data)));
  EXPECT_EQ(log_.Count(fmt::format("QZ7_DUMP customize {:08X} vt=", data)), 1u);
  EXPECT_TRUE(
      log_.Contains(fmt::format("QZ7_DUMP visualgroups array {:08X} count=1", fixtures::GroupsOf(guest_, data))));
  EXPECT_EQ(log_.Count(fmt::format("QZ7_DUMP customization_asset {:08X}", asset)), 1u);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_DUMP outfits {:08X}", guest_.ReadU32(asset + 104))));
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_DUMP alpha_skin {:08X}", skin)));
  EXPECT_TRUE(log_.Contains("QZ7_DUMP bravo_skin 00000000 unreadable"));
}

TEST_F(SpawnObservation, FourThreadsObserveDistinctAndSharedSpawnersAtOnce) {
  // All objects are made before the threads start, so the threads never use the object builder at
  // the same time.
  const uint32_t shared = Character(Template("Gameplay/Spawners/Level06Template"));
  std::vector<uint32_t> own;
  for (uint32_t i = 0; i < 4; ++i) own.push_back(Character(Template("Gameplay/Spawners/Level07Template")));
  const uint32_t count = PlayerSpawnCount.load();
  fixtures::RunOnThreadsAtOnce(4, [&](uint32_t index) {
    for (int i = 0; i < 100; ++i) {
      Observe(own[index]);
      Observe(shared);
    }
  });
  // 4 threads with 100 rounds of 2 observations make 800. Repeated observations of one spawner
  // count each time, so a lost update would show as a smaller number.
  EXPECT_EQ(PlayerSpawnCount.load(), count + 800);
}

// QZ7_ROLE_SWAP set.
class SpawnIdentitySwap : public Spawns {};

// An exchange covers two words of each template, the customize data at +12 and the voice at +36.
// If the voice word cannot be written, the word at +12 must stay as well, or a template would end
// up with the look of one character and the voice of the other.
TEST_F(SpawnIdentitySwap, APartnerWhoseVoiceWordCannotBeExchangedKeepsBothIdentitiesWhole) {
  using fixtures::PageAccess;
  // A read-only page lets the voice be read but not written, the other kind allows neither. Both
  // must leave the templates whole.
  const PageAccess accesses[] = {PageAccess::kReadOnly, PageAccess::kNoAccess};
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const uint32_t player_data = fixtures::CustomizeData(objects_, {"Gameplay/Spawners/KT2PlayerCustomizeData", {}});
    const uint32_t partner_data = fixtures::CustomizeData(objects_, {"Gameplay/Spawners/PartnerCustomizeAIData", {}});
    const uint32_t player =
        fixtures::SpawnTemplate(objects_, "Gameplay/Spawners/KT2SoldierSpawnTemplate", player_data, "Alpha_Voice");
    // The partner template's second half (its voice word at +36) lies on a page of its own.
    const uint32_t page = 0x4F000000 + 0x10000 * i;
    // Starting 32 bytes before the page boundary puts +12 on the first page and +36 on the second,
    // at page + 0x1004.
    const uint32_t partner = page + 0x1000 - 32;
    guest_.Commit(page, 0x2000);
    guest_.WriteNamedObject(partner, fixtures::kSpawnTemplateType, page + 0x100,
                            "OldObjects/Soldiers/Templates/SpawnTemplate_Partner");
    guest_.WriteU32(partner + 12, partner_data);
    guest_.WriteU32(partner + 36, objects_.String("Bravo_Voice"));
    // Protection comes after the voice word is written, because the test itself has to write to
    // that page.
    guest_.Protect(page + 0x1000, 0x1000, accesses[i]);
    const uint32_t partner_spawn = Character(partner, 1);
    // The second round shows that later spawns do not complete a refused exchange, not even by
    // half.
    for (int call = 0; call < 2; ++call) {
      Observe(Character(player));
      Observe(partner_spawn);
      EXPECT_EQ(guest_.ReadU32(player + 12), player_data);
      EXPECT_EQ(guest_.ReadU32(partner + 12), partner_data);
    }
    guest_.Protect(page + 0x1000, 0x1000, PageAccess::kReadWrite);
  }
  EXPECT_FALSE(log_.Contains("identity swapped"));
}

TEST_F(SpawnIdentitySwap, PlayerAndPartnerTemplatesExchangeTheirIdentityOnce) {
  const uint32_t player_data = fixtures::CustomizeData(objects_, {"Gameplay/Spawners/KT2PlayerCustomizeData", {}});
  const uint32_t partner_data = fixtures::CustomizeData(objects_, {"Gameplay/Spawners/PartnerCustomizeAIData", {}});
  const uint32_t player =
      fixtures::SpawnTemplate(objects_, "Gameplay/Spawners/KT2SoldierSpawnTemplate", player_data, "Alpha_Voice");
  const uint32_t partner = fixtures::SpawnTemplate(objects_, "OldObjects/Soldiers/Templates/SpawnTemplate_Partner",
                                                   partner_data, "Bravo_Voice");
  // Read before the exchange, since these two addresses are what must change places.
  const uint32_t player_voice = guest_.ReadU32(player + 36);
  const uint32_t partner_voice = guest_.ReadU32(partner + 36);
  // The player alone changes nothing. The exchange needs both templates, so it waits until the
  // partner is observed.
  Observe(Character(player));
  EXPECT_EQ(guest_.ReadU32(player + 12), player_data);
  Observe(Character(partner, 1));
  EXPECT_EQ(guest_.ReadU32(player + 12), partner_data);
  EXPECT_EQ(guest_.ReadU32(partner + 12), player_data);
  EXPECT_EQ(guest_.ReadU32(player + 36), partner_voice);
  EXPECT_EQ(guest_.ReadU32(partner + 36), player_voice);
  EXPECT_TRUE(log_.Contains(fmt::format(
      "QZ7_ROLE_SWAP identity swapped: player template {:08X} <-> partner template {:08X}", player, partner)));

  // A later template with the player's name keeps its data once the exchange is done. Both later
  // and partner hold player_data now, so exchanging those two words would not show; the count of
  // log lines below does.
  const uint32_t later = fixtures::SpawnTemplate(objects_, "Gameplay/Spawners/KT2SoldierSpawnTemplate", player_data);
  Observe(Character(later));
  Observe(Character(partner, 1));
  EXPECT_EQ(guest_.ReadU32(later + 12), player_data);
  EXPECT_EQ(guest_.ReadU32(partner + 12), player_data);
  EXPECT_EQ(log_.Count("identity swapped"), 1u);
}

// No switches: ausruestung_ladefix (on by default) alone counts player spawns.
class SpawnCountingOnly : public Spawns {};

TEST_F(SpawnCountingOnly, CountsWithoutObserving) {
  const uint32_t count = PlayerSpawnCount.load();
  Observe(Character(Template("Levels/FE_Main/FrontEndSpawnTemplate")));
  Observe(Character(Template("Gameplay/Spawners/KT2SoldierSpawnTemplate_Tutorial")));
  // Two player spawns raise the count by one, as the front-end template is left out here too.
  EXPECT_EQ(PlayerSpawnCount.load(), count + 1);
  EXPECT_TRUE(TutorialSpawn.load());
  EXPECT_FALSE(FrontEndSpawn.load());
  EXPECT_FALSE(log_.Contains("QZ7_SPAWNER"));
}

// The variable is looked at again on each observation until the thread starts, so setting it after
// the first call still takes effect. The thread is recognised by its sleep: one more started sleep
// means one started thread.
TEST_F(SpawnCountingOnly, UnlockScanStartsOnceTheVariableIsSetAndOnlyOnce) {
  const uint64_t sleeps = FakeSleep::Started();
  Observe(0x1000);
  EXPECT_EQ(FakeSleep::Started(), sleeps);
  SetEnvironmentVariableW(L"QZ7_UNLOCK_DUMP", L"1");
  Observe(0x1000);  // below the spawn objects, after the thread starts
  ASSERT_TRUE(FakeSleep::AwaitStarted(sleeps + 1));
  EXPECT_EQ(FakeSleep::Lengths().back(), 30000u);
  Observe(0x1000);
  // A second thread would need a moment to reach its sleep. Without this real pause the last
  // comparison could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  SetEnvironmentVariableW(L"QZ7_UNLOCK_DUMP", nullptr);
  EXPECT_EQ(FakeSleep::Started(), sleeps + 1);
}

// QZ7_QOL_SETTINGS names a file with ausruestung_ladefix off, written here first.
class SpawnCountingOff : public Spawns {};

TEST_F(SpawnCountingOff, WithoutSwitchesNothingIsCounted) {
  // The value aus turns the setting off. The path is relative, so the file lands in the working
  // directory of the test process until the last line removes it.
  ASSERT_TRUE(fixtures::WriteFile("qz7_spawn_counting_off.ini", "ausruestung_ladefix = aus\r\n"));
  const uint32_t count = PlayerSpawnCount.load();
  // An ordinary level spawn, which would raise the count by one with the setting on.
  Observe(Character(Template("Gameplay/Spawners/Level05Template")));
  EXPECT_EQ(PlayerSpawnCount.load(), count);
  std::filesystem::remove("qz7_spawn_counting_off.ini");
}

// QZ7_UNLOCK_MISSIONS set.
class SpawnStartsStoryUnlock : public Spawns {};

TEST_F(SpawnStartsStoryUnlock, TheScanThreadStartsOnceWithTheFirstObservation) {
  const uint32_t level = fixtures::LevelAsset(objects_, "Debrief_Dock", {"Cond"});
  const uint64_t sleeps = FakeSleep::Started();
  Observe(0x1000);
  // Waiting for the pause also makes the next read free of a race, because the pass that changes
  // the level is over by then.
  ASSERT_TRUE(FakeSleep::AwaitStarted(sleeps + 1));  // one pass, then its pause
  // The conditions array hangs at +16 with its count in the word before it, so 0 means the scan
  // has emptied the list.
  EXPECT_EQ(guest_.ReadU32(guest_.ReadU32(level + 16) - 4), 0u);
  // Made after the pass, so only another scan could empty it. Its count still being 1 at the end
  // shows that the second observation started none.
  const uint32_t later = fixtures::LevelAsset(objects_, "Debrief_Later", {"Cond"});
  Observe(0x1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(FakeSleep::Started(), sleeps + 1);
  EXPECT_EQ(guest_.ReadU32(guest_.ReadU32(later + 16) - 4), 1u);
}

}  // namespace
