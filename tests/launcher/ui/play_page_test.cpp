/*
 * Drives the play page, tab 0: starting alone, in split screen or online, and choosing profiles,
 * controllers and addresses. Tests click items and compare `app.settings` in memory, and where a
 * start button was pressed also the launcher.ini it wrote. Throughout, `settings.mode` is 0 for
 * one player, 1 for split screen, 2 for hosting and 3 for joining.
 */
#include "ui/pages.h"
#include "shell/settings_files.h"
#include "ui_fixture.h"

namespace {

class PlayPageTest : public PageTest {
 protected:
  // A copy, because AddProfile may make the vector reallocate and would leave a reference
  // dangling.
  PlayPageTest() { profile = app.profiles.front(); }

  void AddProfile(const char* id, const char* name) {
    // Added profiles share this value, so tests tell them apart by id.
    app.profiles.push_back({id, name,
                            "B13000000000000"
                            "2"});
  }
  // Reads the file from disk, so a setting changed only in memory does not count as saved. A
  // failed load is reported with EXPECT, since ASSERT cannot be used in a function that returns a
  // value.
  LauncherSettings Saved() const {
    LauncherSettings saved;
    EXPECT_TRUE(LoadLauncherIni(saved, (dir / "config" / "launcher.ini").wstring()));
    return saved;
  }

  PlayerProfile profile;
};

TEST_F(PlayPageTest, StartButtonsNeedTheGameDataAndAProfileInSlotOne) {
  struct Case {
    bool installed;
    const char* slot1;  // "*": the profile's id
    bool enabled;
  };
  // The last two rows are an id that no profile has and no id at all; either one disables both
  // start buttons, as missing game data does.
  const Case cases[] = {{true, "*", true}, {false, "*", false}, {true, "gone", false}, {true, "", false}};
  for (const Case& c : cases) {
    app.gameInstalled = c.installed;
    app.settings.slot1 = std::string(c.slot1) == "*" ? profile.id : c.slot1;
    // Without the game data the frame shows the setup view instead of the tabs.
    DrawPageAlone(DrawPlayPage);
    ASSERT_TRUE(ui.Shows("Play")) << c.installed << c.slot1;
    EXPECT_EQ(ui.IsEnabled("Play"), c.enabled) << c.installed << c.slot1;
    EXPECT_EQ(ui.IsEnabled("Host online co-op"), c.enabled) << c.installed << c.slot1;
  }
}

TEST_F(PlayPageTest, TheWholePageIsDisabledWhileTheGameRuns) {
  // An event that is not signalled stands for a host process that still runs.
  app.gameProcesses.gameProcess = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Split screen brings the second slot and the controller lists onto the page, so they are
  // checked too.
  app.settings.mode = 1;
  Open(0);
  for (const char* item : {"Player slot 1", "Split screen with 2 players on this PC", "Player slot 2", "Controller 1",
                           "Play", "Host a game", "Join a game", "Host online co-op"}) {
    ASSERT_TRUE(ui.Shows(item)) << item;
    EXPECT_FALSE(ui.IsEnabled(item)) << item;
  }
  EXPECT_TRUE(ui.ShowsText("Game is running..."));
  // The frame keeps the handle of a process that still runs, so the test closes it and clears the
  // field, leaving no closed handle behind in `app`.
  CloseHandle(app.gameProcesses.gameProcess);
  app.gameProcesses.gameProcess = nullptr;
}

TEST_F(PlayPageTest, PlayStartsInTheModeOfTheSplitScreenBox) {
  app.settings.mode = 2;  // the last game was a network game
  Open(0);
  EXPECT_FALSE(ui.Shows("Player slot 2"));
  ASSERT_TRUE(Click("Play"));
  // The box is off in network mode 2, so Play falls back to mode 0 instead of repeating the last
  // network game.
  EXPECT_EQ(app.settings.mode, 0);
  // The settings are saved even though the launch that follows fails.
  EXPECT_EQ(Saved().mode, 0);
  // No game host in this root: the launch error is the status line.
  EXPECT_FALSE(app.playStatus.empty());
  EXPECT_TRUE(ui.ShowsText(app.playStatus));

  ASSERT_TRUE(Click("Split screen with 2 players on this PC"));
  EXPECT_EQ(app.settings.mode, 1);
  EXPECT_TRUE(app.settingsDirty);
  ASSERT_TRUE(ui.Shows("Player slot 2"));
  ASSERT_TRUE(Click("Play"));
  EXPECT_EQ(Saved().mode, 1);

  ASSERT_TRUE(Click("Split screen with 2 players on this PC"));
  EXPECT_EQ(app.settings.mode, 0);
  EXPECT_FALSE(ui.Shows("Player slot 2"));
}

TEST_F(PlayPageTest, SlotTwoNeverOffersSlotOnesProfileAndLosesItWhenSlotOneTakesIt) {
  AddProfile("pBBBBBBBB", "Ben");
  AddProfile("pCCCCCCCC", "Ben");  // equal names stay apart
  app.settings.mode = 1;
  app.settings.slot2 = "pBBBBBBBB";
  Open(0);
  ASSERT_TRUE(OpenList("Player slot 2"));
  EXPECT_TRUE(ui.Shows("(no profile)"));
  // Shows compares item labels, and a combo reports none, so the name shown in slot 1's closed
  // list does not count as an offer.
  EXPECT_FALSE(ui.Shows(profile.name));
  ASSERT_TRUE(Click("(no profile)"));
  EXPECT_TRUE(app.settings.slot2.empty());

  app.settings.slot2 = "pBBBBBBBB";
  ASSERT_TRUE(OpenList("Player slot 1"));
  EXPECT_FALSE(ui.Shows("(no profile)"));
  // Two entries read "Ben"; Click takes the first, which is pBBBBBBBB, the profile slot 2 holds at
  // this moment. A profile can fill only one slot, so slot 2 is emptied.
  ASSERT_TRUE(Click("Ben"));
  EXPECT_EQ(app.settings.slot1, "pBBBBBBBB");
  EXPECT_TRUE(app.settings.slot2.empty());
  EXPECT_TRUE(app.settingsDirty);
}

TEST_F(PlayPageTest, ControllerListsShowAndStoreTheFourAssignments) {
  app.settings.mode = 1;
  Open(0);
  // Controller 1 is player 2 by default; the stand-in XInput library reports controller 2.
  const std::string& text = ui.text();
  // The order of the text ties the note to its row: after "Controller 2" and before "Controller
  // 3". The search from `note + 1` then rules out a second note. `text` refers to the last frame's
  // record, so these positions hold only until the next frame is drawn.
  const size_t second = text.find("Controller 2");
  const size_t note = text.find("(Xbox controller connected)");
  ASSERT_NE(note, std::string::npos);
  EXPECT_LT(second, note);
  EXPECT_LT(note, text.find("Controller 3"));
  EXPECT_EQ(text.find("(Xbox controller connected)", note + 1), std::string::npos);

  ASSERT_TRUE(OpenList("Controller 3"));
  ASSERT_TRUE(Click("Player 1"));
  // One entry for each controller, holding the player counted from 0, or -1 for none: controller 1
  // keeps player 2 (1), controller 3 now has player 1 (0), and controllers 2 and 4 have nobody.
  EXPECT_EQ(app.settings.pad_players, "1,-1,0,-1");
  EXPECT_TRUE(app.settingsDirty);

  app.settings.mnk_player = 1;
  ASSERT_TRUE(Click("Default (keyboard player 1, controller 1 player 2)"));
  EXPECT_EQ(app.settings.mnk_player, 0);
  // An empty list stands for the default assignment, so the button clears it instead of writing
  // the default out.
  EXPECT_TRUE(app.settings.pad_players.empty());
}

TEST_F(PlayPageTest, JoiningNeedsAHostAddress) {
  app.settings.mode = 2;
  Open(0);
  EXPECT_EQ(app.onlineRole, 0);
  EXPECT_FALSE(ui.Shows("Host address"));
  EXPECT_TRUE(ui.ShowsText("TCP 42124"));
  ASSERT_TRUE(Click("Join a game"));
  EXPECT_EQ(app.onlineRole, 1);
  // The role's own widgets follow in the frame after the click.
  Frame();
  EXPECT_FALSE(ui.ShowsText("TCP 42124"));
  ASSERT_TRUE(ui.Shows("Join online co-op"));
  EXPECT_FALSE(ui.IsEnabled("Join online co-op"));
  EXPECT_EQ(app.settings.mode, 2);  // the role alone changes no setting

  ASSERT_TRUE(Type("Host address", "10.0.0.7"));
  EXPECT_STREQ(app.joinAddressInput, "10.0.0.7");
  EXPECT_TRUE(app.settingsDirty);
  ASSERT_TRUE(Click("Join online co-op"));
  // Mode 3 is set by the start button, not by choosing the role or typing the address.
  EXPECT_EQ(app.settings.mode, 3);
  EXPECT_EQ(Saved().join_ip, "10.0.0.7");
}

TEST_F(PlayPageTest, TheSavedJoinModeOpensWithTheJoinRole) {
  app.settings.mode = 3;
  Open(0);
  EXPECT_EQ(app.onlineRole, 1);
  EXPECT_TRUE(ui.Shows("Join online co-op"));
  // Later mode changes leave the role alone.
  app.settings.mode = 2;
  Frame();
  EXPECT_EQ(app.onlineRole, 1);
}

TEST_F(PlayPageTest, TheLoopBackAddressIsAlwaysOffered) {
  // The loopback address is missing from this list, so the entry clicked below must come from the
  // page itself.
  app.localAddresses = {"192.168.1.20"};
  app.settings.host_ip = "192.168.1.20";
  Open(0);
  ASSERT_TRUE(OpenList("Your network address (give it to your partner)"));
  EXPECT_TRUE(ui.Shows("192.168.1.20"));
  ASSERT_TRUE(Click("127.0.0.1"));
  EXPECT_EQ(app.settings.host_ip, "127.0.0.1");

  app.localAddresses.clear();
  ASSERT_TRUE(OpenList("Your network address (give it to your partner)"));
  EXPECT_TRUE(ui.Shows("127.0.0.1"));
}

TEST_F(PlayPageTest, DrawnInGerman) {
  // Without split screen the second slot would not be drawn.
  app.settings.mode = 1;
  SetUiLanguage(0);
  Open(0);
  for (const char* item : {"Spielerplatz 1", "Spielerplatz 2", "Tastatur/Maus", "Spielen", "Spiel hosten",
                           "Spiel beitreten", "Online-Koop hosten"}) {
    EXPECT_TRUE(ui.Shows(item)) << item;
  }
  EXPECT_TRUE(ui.ShowsText("Online-Koop (LAN oder virtuelles LAN)"));
  EXPECT_TRUE(ui.ShowsText("(Xbox-Controller verbunden)"));
}

}  // namespace
