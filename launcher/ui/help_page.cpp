/*
 * Draws the Help page and runs its button actions directly in the frame of the click. The actions
 * report through `app.playStatus`, which is shown below the buttons and stays until it is
 * replaced. A new setup is not run here but requested through fields of App.
 */
#include <imgui.h>

#include <string>

#include "../app/app.h"
#include "../shell/bug_report.h"
#include "../shell/game_command_line.h"
#include "desktop_calls.h"
#include "imgui_compat.h"
#include "pages.h"
#include "text/ui_text.h"
#include "ui_widgets.h"

namespace {

constexpr char kVersion[] = "0.1.0-test1";

// The file follows the interface language. The status line changes only on failure, so an older
// message survives a successful open.
void OpenReadme(App& app) {
  const std::wstring readme = app.folders.root + (GetUiLanguage() == 1 ? L"\\README.txt" : L"\\LIESMICH.txt");
  if (Desktop().shellExecute(L"open", readme.c_str(), nullptr)) return;
  app.playStatus = std::string(UiPair("Liesmich konnte nicht geöffnet werden", "The readme could not be opened")) +
                   ": " + WideToUtf8(readme);
}

void OpenLogFolder(const App& app) {
  // Makes the folder first, since Explorer needs an existing one. The call fails when the folder
  // is already there, which does no harm, and it creates just the last level of the path.
  CreateDirectoryW(app.folders.logs.c_str(), nullptr);
  Desktop().shellExecute(L"explore", app.folders.logs.c_str(), nullptr);
}

// Waits for the archive tool on the UI thread; shows the archive in Explorer when made.
void PackLogsForBugReport(App& app) {
  std::wstring archive;
  if (!PackBugReport(app.folders, archive)) {
    app.playStatus = std::string(UiPair("Log-ZIP konnte nicht erstellt werden", "Log ZIP could not be created")) +
                     ": " + WideToUtf8(archive);
    return;
  }
  app.playStatus = std::string(UiText(73)) + ": " + WideToUtf8(archive);
  // The quotes keep a path with blanks together as one argument of Explorer.
  Desktop().shellExecute(L"open", L"explorer.exe", (L"/select,\"" + archive + L"\"").c_str());
}

// The arguments of the next start, each followed by a blank.
std::string StartOptionsText(const App& app) {
  // Arguments are joined as they come, without added quotes, so this text is for reading.
  std::string text;
  for (const std::wstring& argument :
       BuildGameCommandLine(app.folders, app.settings, app.profiles, app.folders.logs + L"\\game.log")) {
    text += WideToUtf8(argument) + " ";
  }
  return text;
}

}  // namespace

void DrawHelpPage(App& app) {
  SeparatorWithText(UiText(4));
  ImGui::Text("%s %s", UiText(58), kVersion);
  ImGui::Spacing();
  if (ImGui::Button(UiText(57))) OpenReadme(app);
  ImGui::SameLine();
  if (ImGui::Button(UiText(55))) OpenLogFolder(app);
  ImGui::SameLine();
  if (ImGui::Button(UiText(56))) PackLogsForBugReport(app);
  if (!app.playStatus.empty()) WrappedText(app.playStatus.c_str());

  ImGui::Spacing();
  // The button stays visible but cannot be clicked while the game runs.
  ImGui::BeginDisabled(IsGameRunning(app.gameProcesses));
  if (ImGui::Button(UiText(70))) {
    app.setupRequested = true;
    // Puts the state back to Idle, so the result of an earlier setup does not carry over into the
    // new request.
    app.setupState.exchange(SetupState::Idle);
  }
  ImGui::EndDisabled();

  ImGui::Spacing();
  if (ImGui::CollapsingHeader(UiPair("Startparameter (für Fehlerberichte)", "Start options (for bug reports)"))) {
    // The command line is built anew in each frame in which the header is open, so it follows
    // changed settings.
    WrappedText(StartOptionsText(app).c_str());
  }
}
