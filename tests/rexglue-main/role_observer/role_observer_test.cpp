/*
 * Covers how the human and partner are picked out of guest-memory lists, how a soldier leads to
 * its voice object, and how the start switches and the partner state file are read and saved. The
 * list cases write players into guest memory, run the lookups on the guest base and compare guest
 * addresses. The switch cases set environment variables and files in a temporary folder, then look
 * at what ReadSwitchesAtLoad returns or what WritePartnerActiveState leaves on disk. Environment,
 * working folder and the stored switches belong to the whole process, so cases clear or restore
 * what they change.
 */
#include "role_observer/role_observer.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "shell/settings_files.h"
#include "toolkit/hook_toolkit.h"

namespace {

using fixtures::GuestMemory;
using Player = fixtures::PlayerShape;

// The game's two player roots with one list each, laid out in guest memory.
class PlayerLists : public testing::Test {
 protected:
  // The commit covers 0x40000000 up to 0x40400000, which also holds the addresses 0x40300000 to
  // 0x40330040 that the voice object case uses. It runs in the body, after lists_ and entries_
  // have been initialised.
  PlayerLists() : lists_(guest_), entries_(lists_.Entries()) { guest_.Commit(0x40000000, 0x00400000); }

  uint32_t PlayerAddress(size_t i) const { return lists_.Player(i); }
  uint32_t SoldierAddress(size_t i) const { return lists_.Soldier(i); }

  // The soldier list (first at +0x98, end at +0x9C) and the player list (+0x78, +0x7C)
  // over the same players.
  void WriteLists(const std::vector<Player>& players) { lists_.Write(players); }

  // Returns {human, partner}. Both start at 0xFFFFFFFF, not 0, so a lookup that leaves an output
  // untouched cannot pass for one that wrote 0 for "not found". The lookup's own result must be
  // true only when both were found.
  std::pair<uint32_t, uint32_t> Soldiers(bool expect_both) {
    uint32_t human = 0xFFFFFFFF;
    uint32_t partner = 0xFFFFFFFF;
    EXPECT_EQ(FindHumanAndPartnerSoldiers(guest_.base(), human, partner), expect_both);
    return {human, partner};
  }
  // Uses the same start values as Soldiers, but the lookup gives the addresses of the players
  // themselves, so a player without a soldier still counts.
  std::pair<uint32_t, uint32_t> Players(bool expect_both) {
    uint32_t human = 0xFFFFFFFF;
    uint32_t partner = 0xFFFFFFFF;
    EXPECT_EQ(FindHumanAndPartnerPlayers(guest_.base(), human, partner), expect_both);
    return {human, partner};
  }

  // Members are initialised in this order, and lists_ takes guest_ while entries_ asks lists_, so
  // reordering these three would use an object before it is built.
  GuestMemory guest_;
  fixtures::PlayerLists lists_;
  const uint32_t entries_;
};

TEST_F(PlayerLists, PartnerBeforeHumanGivesBoth) {
  // In these initialisers {0, 0} is a human and {1, 1} a partner; a third value of false leaves
  // the player without a soldier, and a fourth replaces the class word. The expected pairs put the
  // human first whatever the list order.
  WriteLists({{1, 1}, {0, 0}});
  EXPECT_EQ(Soldiers(true), std::make_pair(SoldierAddress(1), SoldierAddress(0)));
  EXPECT_EQ(Players(true), std::make_pair(PlayerAddress(1), PlayerAddress(0)));
}

// The hotkey thread walks the lists every 30 ms off the game's threads: a player the game
// gave back since the last walk (whose region a test would still call readable for a
// while) is skipped, and the walk does not fault.
TEST_F(PlayerLists, APlayerGivenBackSinceTheLastWalkIsSkipped) {
  WriteLists({{0, 0}, {1, 1}});
  EXPECT_EQ(Soldiers(true), std::make_pair(SoldierAddress(0), SoldierAddress(1)));
  // Decommitting removes the memory while the list entry still points at it, so the second walk
  // meets the stale address itself. Only the first player's page goes; the partner must still be
  // found, giving {0, soldier 1}.
  ASSERT_TRUE(VirtualFree(guest_.Host(PlayerAddress(0)), 0x1000, MEM_DECOMMIT));
  EXPECT_EQ(Soldiers(false), std::make_pair(0u, SoldierAddress(1)));
}

TEST_F(PlayerLists, LaterHumanFillsWhatAHumanWithoutSoldierLeftOpen) {
  // The first human has no soldier, so the soldier search leaves the human place open and fills it
  // from index 2. The player search has already settled on index 0 and does not move to the later
  // human.
  WriteLists({{0, 0, false}, {1, 1}, {0, 0}});
  EXPECT_EQ(Soldiers(true), std::make_pair(SoldierAddress(2), SoldierAddress(1)));
  EXPECT_EQ(Players(true), std::make_pair(PlayerAddress(0), PlayerAddress(1)));  // the player itself counts
}

TEST_F(PlayerLists, BotWithoutPartnerFlagIsNeither) {
  WriteLists({{1, 0}, {0, 0}});
  EXPECT_EQ(Soldiers(false), std::make_pair(SoldierAddress(1), 0u));
}

TEST_F(PlayerLists, OnlyTheFirstSixteenEntriesAreSearched) {
  std::vector<Player> players(20, Player{0, 0});
  // The fillers are {1, 0}, neither human nor partner, so the human at index 0 and the one partner
  // decide the result. At index 16, the seventeenth entry, the partner is out of reach; at index
  // 15 it is the last one searched.
  for (size_t i = 1; i < 20; ++i) players[i] = Player{1, 0};
  players[16] = Player{1, 1};
  WriteLists(players);
  EXPECT_EQ(Soldiers(false), std::make_pair(SoldierAddress(0), 0u));
  players[15] = Player{1, 1};
  WriteLists(players);
  EXPECT_EQ(Soldiers(true), std::make_pair(SoldierAddress(0), SoldierAddress(15)));
}

TEST_F(PlayerLists, SoldierListSkipsEntriesOfAnotherClassOrUnreadable) {
  // The fourth value gives the first human another class word, so the soldier search passes over
  // it and takes the human at index 2, while the player search still returns index 0.
  WriteLists({{0, 0, true, 0x82A00000}, {1, 1}, {0, 0}});
  // Both lists run over this entry array, so the one overwritten word removes the partner from
  // both results.
  guest_.WriteU32(entries_ + 4, 0x50000000);  // the partner entry points at reserved memory
  EXPECT_EQ(Soldiers(false), std::make_pair(SoldierAddress(2), 0u));
  EXPECT_EQ(Players(false), std::make_pair(PlayerAddress(0), 0u));  // no class test here
}

TEST_F(PlayerLists, EmptyOrBrokenRangesFindNothing) {
  WriteLists({{0, 0}, {1, 1}});
  // The end is exclusive and entries are 4 bytes wide, so entries_ + 4 leaves just the human in
  // range. The steps after it try a first of 0, an end equal to first and an end below first; each
  // must give 0 for both outputs.
  lists_.SetRange(lists_.SoldierRangeField(), entries_, entries_ + 4);
  EXPECT_EQ(Soldiers(false), std::make_pair(SoldierAddress(0), 0u)) << "the partner right after the end";
  lists_.SetRange(lists_.SoldierRangeField(), 0, entries_ + 8);
  EXPECT_EQ(Soldiers(false), std::make_pair(0u, 0u));
  lists_.SetRange(lists_.SoldierRangeField(), entries_, entries_);
  EXPECT_EQ(Soldiers(false), std::make_pair(0u, 0u));
  lists_.SetRange(lists_.SoldierRangeField(), entries_ + 8, entries_);
  EXPECT_EQ(Soldiers(false), std::make_pair(0u, 0u));
  guest_.WriteU32(0x841350DC, 0x30000000);  // implausible root
  EXPECT_EQ(Soldiers(false), std::make_pair(0u, 0u));
}

TEST_F(PlayerLists, VoiceObjectFollowsThreeLinks) {
  const uint32_t soldier = 0x40300000;
  // The links are soldier + 0x21C, then + 0x108, then + 8, and the word read last, 0x40330040, is
  // the result.
  guest_.WriteU32(soldier + 0x21C, 0x40310000);
  guest_.WriteU32(0x40310000 + 0x108, 0x40320000);
  guest_.WriteU32(0x40320000 + 8, 0x40330040);
  EXPECT_EQ(SoldierVoiceObject(guest_.base(), soldier), 0x40330040u);
  // The chain is now broken from the middle outwards: a null second link, an implausible first
  // link, then an implausible soldier address. Each gives 0, so a caller has one value to test
  // for.
  guest_.WriteU32(0x40310000 + 0x108, 0);
  EXPECT_EQ(SoldierVoiceObject(guest_.base(), soldier), 0u);
  guest_.WriteU32(soldier + 0x21C, 0xE0000000);
  EXPECT_EQ(SoldierVoiceObject(guest_.base(), soldier), 0u);
  EXPECT_EQ(SoldierVoiceObject(guest_.base(), 0x30000000), 0u);
}

TEST(ControlSwapAutoDelay, DecimalSecondsOrMinusOne) {
  struct Case {
    const wchar_t* value;
    int delay;
  };
  // Only an unset variable gives -1. Text that is not a number gives 0, the same as "0", and so
  // does a value too long to read: fifteen characters still yield 15, sixteen do not.
  const Case cases[] = {{nullptr, -1},           {L"0", 0}, {L"15", 15}, {L"abc", 0}, {L"000000000000015", 15},
                        {L"0000000000000015", 0}};  // 16 characters do not fit
  for (const Case& c : cases) {
    // A null value deletes the variable, which is how the first case tests the unset state.
    SetEnvironmentVariableW(L"QZ7_CONTROL_SWAP_AUTO", c.value);
    EXPECT_EQ(ReadControlSwapAutoDelay(), c.delay) << (c.value != nullptr ? "set" : "unset");
  }
  SetEnvironmentVariableW(L"QZ7_CONTROL_SWAP_AUTO", nullptr);
}

// The variables ReadSwitchesAtLoad reads, set for one case and cleared afterwards.
class BravoModeSwitches : public testing::Test {
 protected:
  // Deletes the variables even when a case stopped early at a failed assertion, so its switches do
  // not reach the next case.
  ~BravoModeSwitches() override {
    for (const wchar_t* name : kNames) SetEnvironmentVariableW(name, nullptr);
  }
  static void Set(const wchar_t* name, const std::wstring& value) { SetEnvironmentVariableW(name, value.c_str()); }

  // The destructor and the start value table clear exactly these names, so a switch that a new
  // case sets has to be listed here as well.
  static constexpr const wchar_t* kNames[] = {L"QZ7_PARTNER_CONFIG", L"QZ7_PLAYER1_PAI", L"QZ7_LOCAL_COOP",
                                              L"QZ7_ONLINE_ROLE_ISOLATION"};
  fixtures::TempDir dir_;
};

TEST_F(BravoModeSwitches, PartnerActiveFileLiesBesideTheEquipmentFile) {
  // Without the variable there is no path at all, and the empty result is what the callers see.
  EXPECT_EQ(PartnerActivePath(), L"");
  Set(L"QZ7_PARTNER_CONFIG", L"C:\\qz7\\config\\partner-equipment.ini");
  EXPECT_EQ(PartnerActivePath(), L"C:\\qz7\\config\\partner-active.ini");
  // Either kind of slash ends the folder part; the last one decides, and the text before it is
  // kept as written.
  Set(L"QZ7_PARTNER_CONFIG", L"config/sub\\partner-equipment.ini");
  EXPECT_EQ(PartnerActivePath(), L"config/sub\\partner-active.ini");
  // The Windows profile functions look for a bare file name in the Windows folder, so the added
  // ".\" is what ties the state file to the working folder.
  Set(L"QZ7_PARTNER_CONFIG", L"partner-equipment.ini");
  EXPECT_EQ(PartnerActivePath(), L".\\partner-active.ini");
}

TEST_F(BravoModeSwitches, StartValueFromTheStateFileThePartnerSwitchAndCoop) {
  struct Case {
    const char* file;  // partner-active.ini; null: no file
    bool config;       // QZ7_PARTNER_CONFIG names the folder
    bool pai;
    const wchar_t* coop;  // a co-op variable set, or null
    uint8_t bravo;
    uint8_t partner_gear;
    const char* coop_mode;
  };
  // A bravo key under [state] wins over the pai switch: active=1 with bravo=0 and pai set gives
  // bravo 0 and gear 1. Without the key, pai decides bravo, while gear stays 0 unless active is
  // set. Nonzero values such as 2 and 7 come out as 1. Either co-op variable forces both to 0,
  // even with a file that sets them.
  const Case cases[] = {
      {nullptr, false, false, nullptr, 0, 0, nullptr},
      {nullptr, false, true, nullptr, 1, 0, nullptr},
      {nullptr, true, false, nullptr, 0, 0, nullptr},
      {nullptr, true, true, nullptr, 1, 0, nullptr},
      {"[state]\r\n", true, true, nullptr, 1, 0, nullptr},
      {"[state]\r\nactive=1\r\nbravo=0\r\n", true, true, nullptr, 0, 1, nullptr},
      {"[state]\r\nbravo=1\r\n", true, false, nullptr, 1, 0, nullptr},
      {"[state]\r\nbravo=2\r\nactive=7\r\n", true, false, nullptr, 1, 1, nullptr},
      {"[other]\r\nbravo=1\r\nactive=1\r\n", true, false, nullptr, 0, 0, nullptr},
      {"[state]\r\nactive=1\r\n", false, false, nullptr, 0, 0, nullptr},  // no path: not read
      {"[state]\r\nbravo=1\r\nactive=1\r\n", true, true, L"QZ7_LOCAL_COOP", 0, 0, "split screen"},
      {"[state]\r\nbravo=1\r\nactive=1\r\n", true, true, L"QZ7_ONLINE_ROLE_ISOLATION", 0, 0, "online"},
  };
  for (const Case& c : cases) {
    // Drops the file of the previous case, since a null entry must run with none; removing a
    // missing file is not an error.
    std::filesystem::remove(dir_ / "partner-active.ini");
    if (c.file != nullptr) {
      ASSERT_TRUE(fixtures::WriteFile(dir_ / "partner-active.ini", c.file));
    }
    for (const wchar_t* name : kNames) SetEnvironmentVariableW(name, nullptr);
    if (c.config) Set(L"QZ7_PARTNER_CONFIG", (dir_ / "partner-equipment.ini").wstring());
    if (c.pai) Set(L"QZ7_PLAYER1_PAI", L"1");
    if (c.coop != nullptr) Set(c.coop, L"1");
    // The online state is handed in as an argument, whereas local co-op is only set in the
    // environment.
    const SwitchesAtLoad switches = ReadSwitchesAtLoad(qz7::EnvPresent(L"QZ7_ONLINE_ROLE_ISOLATION"));
    const std::string name = std::string(c.file != nullptr ? c.file : "no file") + " pai=" + (c.pai ? "1" : "0");
    EXPECT_EQ(switches.bravo, c.bravo) << name;
    EXPECT_EQ(switches.partner_gear, c.partner_gear) << name;
    // EXPECT_STREQ treats two null pointers as equal, so a null entry demands that no co-op mode
    // is reported.
    EXPECT_STREQ(switches.coop, c.coop_mode) << name;
  }
}

TEST_F(BravoModeSwitches, BareEquipmentNameReadsTheStateFileOfTheWorkingFolder) {
  // The working folder is shared by the whole process, so it is put back before dir_ is destroyed.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  ASSERT_TRUE(fixtures::WriteFile("partner-active.ini", "[state]\r\nbravo=1\r\n"));
  Set(L"QZ7_PARTNER_CONFIG", L"partner-equipment.ini");
  EXPECT_EQ(ReadSwitchesAtLoad(false).bravo, 1);
  std::filesystem::current_path(before);
}

// The profile functions take a file of at most 259 characters. A partner-active.ini past
// that is neither read at load (the switches start as without a file) nor written by a
// flip (the save fails), each with a line naming the file and the limit, and no file of
// another name appears, beside it or in the working folder.
TEST_F(BravoModeSwitches, AStateFileLongerThanTheProfileFunctionsTakeIsNeitherReadNorWritten) {
  const fixtures::LogCapture log;
  // The save writes from these two values, so the case changes them and stores the old ones back
  // at the end.
  const uint8_t gear = PartnerGearActive.load(), requested = BravoModeRequested.load();
  const std::string before = "[state]\r\nactive=1\r\nbravo=1\r\n";
  for (const size_t length : {size_t{259}, size_t{260}}) {
    SCOPED_TRACE(length);
    const bool fits = length == 259;
    const std::wstring below = (dir_ / std::to_string(length)).wstring();
    // The separator and "partner-active.ini" take 19 characters, so a folder of 240 gives a path
    // of exactly 259 and one of 241 gives 260.
    const std::wstring state = fixtures::PathOfLength(below, length - 19) + L"\\partner-active.ini";
    ASSERT_EQ(state.size(), length);
    ASSERT_TRUE(fixtures::WriteLongFile(state, before));
    // Cutting 18 characters keeps the folder with its backslash. The equipment name is three
    // characters longer, so the variable holds 262 characters even in the case that fits: the
    // limit applies to the state file's path.
    Set(L"QZ7_PARTNER_CONFIG", state.substr(0, state.size() - 18) + L"partner-equipment.ini");
    const std::filesystem::path work = dir_ / ("work" + std::to_string(length));
    std::filesystem::create_directories(work);
    const std::filesystem::path kept = std::filesystem::current_path();
    // The working folder is a fresh, empty one, so a file written under a shortened or bare name
    // would show up in the check below.
    std::filesystem::current_path(work);
    const SwitchesAtLoad switches = ReadSwitchesAtLoad(false);
    // Zeros differ from the ones in the file, so a save that went through is visible in its text.
    PartnerGearActive.store(0);
    BravoModeRequested.store(0);
    const bool saved = WritePartnerActiveState();
    std::filesystem::current_path(kept);

    EXPECT_EQ(switches.bravo, fits ? 1 : 0);
    EXPECT_EQ(switches.partner_gear, fits ? 1 : 0);
    EXPECT_EQ(saved, fits);
    const std::map<std::wstring, std::string> files = fixtures::TreeBelow(below);
    const std::wstring relative = state.substr(below.size() + 1);
    ASSERT_EQ(files.count(relative), 1u);
    const std::string after = files.at(relative);
    if (fits) {
      EXPECT_NE(after.find("active=0"), std::string::npos) << after;
      EXPECT_NE(after.find("bravo=0"), std::string::npos) << after;
    } else {
      EXPECT_EQ(after, before);
    }
    // Entries ending in a backslash are folders; exactly one file may remain below this length's
    // folder.
    EXPECT_EQ(
        std::count_if(files.begin(), files.end(), [](const auto& entry) { return !entry.first.ends_with(L'\\'); }), 1);
    EXPECT_TRUE(fixtures::TreeBelow(work.wstring()).empty());
    const std::string named = "QZ7_PARTNER_ACTIVE file=" + WideToUtf8(state);
    const std::string limit = ": 260 characters, the profile functions take at most 259";
    EXPECT_EQ(log.Count(named + " not read" + limit), fits ? 0u : 1u);
    EXPECT_EQ(log.Count(named + " not saved" + limit), fits ? 0u : 1u);
  }
  PartnerGearActive.store(gear);
  BravoModeRequested.store(requested);
}

// The start value is settled before a test body runs, and this case reads it as it stands. It
// therefore needs a process started without the switches, in which any case that stores to
// BravoMode puts 0 back.
TEST(BravoModeAtModuleLoad, OffWithoutSwitchesOrFile) { EXPECT_EQ(BravoMode.load(), 0); }

// Run in a process of its own, with QZ7_PLAYER1_PAI set and no QZ7_PARTNER_CONFIG.
TEST(BravoModeLoadedWithPai, OnFromTheFirstHook) { EXPECT_EQ(BravoMode.load(), 1); }

}  // namespace
