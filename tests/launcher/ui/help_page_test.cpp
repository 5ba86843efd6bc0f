#include <string>

#include "app/setup_worker.h"
#include "fixtures/installation.h"
#include "shell/game_command_line.h"
#include "standins/standin_installation.h"
#include "ui_fixture.h"

namespace {

namespace fs = std::filesystem;

class HelpPageTest : public PageTest {
 protected:
  // Null while nothing was called, so tests assert on it before the first use. They fetch it again
  // for each check instead of keeping the pointer across further calls.
  const FakeDesktop::ShellCall* LastShellCall() const {
    return desktop.shellCalls().empty() ? nullptr : &desktop.shellCalls().back();
  }
};

TEST_F(HelpPageTest, ReadmeInTheInterfaceLanguageAndTheLogFolder) {
  // Both files really exist, so the later is_regular_file checks prove that the path handed to the
  // shell leads to a file.
  ASSERT_TRUE(fixtures::AssembleInstallation(app.folders.root, {"README.txt", "LIESMICH.txt"}));
  Open(5);
  EXPECT_TRUE(ui.ShowsText("Version 0.1.0-test1"));
  ASSERT_TRUE(Click("Open readme"));
  ASSERT_NE(LastShellCall(), nullptr);
  EXPECT_EQ(LastShellCall()->verb, L"open");
  EXPECT_EQ(LastShellCall()->file, app.folders.root + L"\\README.txt");
  EXPECT_EQ(LastShellCall()->parameters, L"");
  EXPECT_TRUE(fs::is_regular_file(LastShellCall()->file));
  EXPECT_TRUE(app.playStatus.empty());

  SetUiLanguage(0);
  // Until this frame is drawn, the recorded button is still called "Open readme" and the German
  // label would not be found.
  Frame();
  ASSERT_TRUE(Click("Liesmich öffnen"));
  EXPECT_EQ(LastShellCall()->file, app.folders.root + L"\\LIESMICH.txt");
  EXPECT_TRUE(fs::is_regular_file(LastShellCall()->file));

  ASSERT_TRUE(Click("Log-Ordner öffnen"));
  EXPECT_EQ(LastShellCall()->verb, L"explore");
  EXPECT_EQ(LastShellCall()->file, app.folders.logs);
  EXPECT_TRUE(fs::is_directory(app.folders.logs));
}

TEST_F(HelpPageTest, AReadmeThatCannotBeOpenedIsReported) {
  // A fresh Wine prefix has no program for .txt files.
  desktop.SetShellSucceeds(false);
  Open(5);
  ASSERT_TRUE(Click("Open readme"));
  EXPECT_EQ(app.playStatus, "The readme could not be opened: " + WideToUtf8(app.folders.root) + "\\README.txt");
  Frame();
  EXPECT_TRUE(ui.ShowsText(app.playStatus));
  SetUiLanguage(0);
  Frame();
  ASSERT_TRUE(Click("Liesmich öffnen"));
  EXPECT_EQ(app.playStatus,
            "Liesmich konnte nicht geöffnet werden: " + WideToUtf8(app.folders.root) + "\\LIESMICH.txt");
}

TEST_F(HelpPageTest, AMadeArchiveIsNamedAndShownInExplorer) {
  ASSERT_TRUE(standins::ArchiveToolStandin::IsPlaced()) << "no tar.exe stand-in: run the tests through ctest";
  standins::ArchiveToolStandin tool(L"write");
  Open(5);
  ASSERT_TRUE(Click("Pack logs for a bug report (ZIP)"));
  standins::ReceivedRecord record;
  ASSERT_TRUE(tool.ReadRecord(record));
  // The archive path is read from index 4, so fewer than five arguments must stop the test here.
  ASSERT_GE(record.arguments.size(), 5u);
  // Taking the name from what the tool received spares the test from predicting it.
  const std::wstring archive = record.arguments[4];
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_EQ(app.playStatus, "Log ZIP created: " + WideToUtf8(archive));
  ASSERT_NE(LastShellCall(), nullptr);
  EXPECT_EQ(LastShellCall()->verb, L"open");
  EXPECT_EQ(LastShellCall()->file, L"explorer.exe");
  // The quotes keep a path with spaces together as one argument of Explorer.
  EXPECT_EQ(LastShellCall()->parameters, L"/select,\"" + archive + L"\"");
  Frame();
  EXPECT_TRUE(ui.ShowsText(app.playStatus));
  // The same status line is on the Play page.
  Open(0);
  EXPECT_TRUE(ui.ShowsText(app.playStatus));
}

TEST_F(HelpPageTest, AFailedArchiveIsReportedAndNothingIsShown) {
  ASSERT_TRUE(standins::ArchiveToolStandin::IsPlaced()) << "no tar.exe stand-in: run the tests through ctest";
  standins::ArchiveToolStandin tool(L"partial");
  SetUiLanguage(0);
  Open(5);
  ASSERT_TRUE(Click("Logs für Fehlerbericht packen (ZIP)"));
  // Only the beginning is compared; the reason after the colon is left open and printed if the
  // check fails.
  EXPECT_TRUE(app.playStatus.starts_with("Log-ZIP konnte nicht erstellt werden: ")) << app.playStatus;
  EXPECT_TRUE(desktop.shellCalls().empty());
}

TEST_F(HelpPageTest, SettingUpAgainIsOfferedWhileNoGameRuns) {
  // An unsignalled manual-reset event takes the place of a process handle: a wait on it times out,
  // as on a process that is still running.
  app.gameProcesses.gameProcess = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Open(5);
  EXPECT_FALSE(ui.IsEnabled("Set up game files again"));
  CloseHandle(app.gameProcesses.gameProcess);
  // Cleared before the next frame, so the page does not meet a handle that is already closed.
  app.gameProcesses.gameProcess = nullptr;
  Frame();

  // Starting from a failed check shows that the click itself returns the state to Idle.
  app.setupState = SetupState::CheckFailed;
  ASSERT_TRUE(Click("Set up game files again"));
  EXPECT_TRUE(app.setupRequested);
  EXPECT_EQ(app.setupState, SetupState::Idle);
  Frame();
  EXPECT_TRUE(ui.ShowsText("First-time setup"));
}

TEST_F(HelpPageTest, TheStartOptionsAreTheNextStartsArguments) {
  Open(5);
  const std::string header = "Start options (for bug reports)";
  EXPECT_FALSE(ui.ShowsText("--game_data_root"));
  ASSERT_TRUE(Click(header));
  std::string expected;
  // The expected text comes from the function that builds the command line, with a space after
  // every argument, the last included. That is why the check for "\\game.log " ends in a space.
  for (const std::wstring& argument :
       BuildGameCommandLine(app.folders, app.settings, app.profiles, app.folders.logs + L"\\game.log")) {
    expected += WideToUtf8(argument) + " ";
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(expected.find(".exe"), std::string::npos);
  EXPECT_TRUE(ui.ShowsText(expected));
  EXPECT_TRUE(ui.ShowsText("\\game.log "));
}

}  // namespace
