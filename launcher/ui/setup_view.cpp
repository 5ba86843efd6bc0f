/*
 * Draws the setup view, where the user picks an ISO image, has it checked and installs the game
 * from it. DrawSetupView reads app.setupState once per frame, and that value decides whether the
 * path can be edited and which text and buttons appear. The buttons start work through App or set
 * flags on it. Strings shared with the setup work are copied under setupMutex before they are
 * drawn.
 */
#include "setup_view.h"

#include <windows.h>

#include <imgui.h>

#include <cfloat>
#include <cstdio>
#include <mutex>
#include <string>

#include "../app/app.h"
#include "../app/edit_buffer.h"
#include "../app/setup_worker.h"
#include "../shell/preview_icons.h"
#include "desktop_calls.h"
#include "imgui_compat.h"
#include "text/ui_text.h"
#include "ui_widgets.h"

namespace {

void DrawImagePathRow(App& app, bool busy) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // Room kept free for the browse button: its text, its padding on both sides and two item
  // spacings. A 50 pixel text with padding 4 and spacing 8 gives 50 + 8 + 16 = 74.
  const float browseWidth = ImGui::CalcTextSize(UiText(8)).x + style.FramePadding.x * 2.0f + style.ItemSpacing.x * 2.0f;
  ImGui::BeginDisabled(busy);
  // A negative width makes the field end that many pixels before the right edge.
  ImGui::SetNextItemWidth(-browseWidth);
  if (ImGui::InputTextWithHint("##iso", UiText(7), app.isoPathInput, sizeof app.isoPathInput)) {
    // An edited path voids the result of an earlier check. The view offers the check again from
    // the next frame, because this frame's state was read before the row is drawn.
    app.setupState.exchange(SetupState::Idle);
  }
  ImGui::SameLine();
  if (SettledButton(UiText(8))) {
    std::wstring chosen;
    // The filter is a list of name and pattern pairs separated by null characters; the last one
    // written here and the literal's own terminator form the double null that ends it.
    if (Desktop().chooseFileToOpen(L"Xbox 360 ISO (*.iso)\0*.iso\0*.*\0*.*\0", nullptr, Utf8ToWide(app.isoPathInput),
                                   chosen)) {
      SetEditBuffer(app.isoPathInput, WideToUtf8(chosen));
      app.StartCheck();
    }
  }
  ImGui::EndDisabled();
}

// Free bytes available to the user on the drive of the root folder; 0 when unknown.
uint64_t FreeBytesForGameFolder(const App& app) {
  const std::wstring gameFolder = app.folders.root + L"\\game";
  // Runs whenever the view is drawn. The result is ignored because the call fails in the normal
  // case that the folder already exists.
  CreateDirectoryW(gameFolder.c_str(), nullptr);
  ULARGE_INTEGER available = {};
  if (!GetDiskFreeSpaceExW(app.folders.root.c_str(), &available, nullptr, nullptr)) return 0;
  return available.QuadPart;
}

void DrawInstallProgress(App& app) {
  const uint64_t done = app.progressDone;
  const uint64_t total = app.progressTotal;
  std::wstring file;
  {
    // Held only while the string is copied, so drawing does not keep the lock.
    std::lock_guard lock(app.setupMutex);
    file = app.currentFile;
  }
  ImGui::TextUnformatted(UiText(13));
  char overlay[64];
  std::snprintf(overlay, sizeof overlay, "%s / %s", FormatGigabytes(done).c_str(), FormatGigabytes(total).c_str());
  // A total of 0 means an empty bar instead of a division by zero. The division is done in double,
  // as whole numbers would give 0 until the end.
  const double fraction = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total);
  ImGui::ProgressBar(static_cast<float>(fraction), ImVec2(-FLT_MIN, 0.0f), overlay);
  ImGui::TextDisabled("%s", WideToUtf8(file).c_str());
  if (SettledButton(UiText(15))) app.cancelRequested.exchange(true);
}

void DrawStateAndAction(App& app, SetupState state, uint64_t freeBytes, const std::wstring& status) {
  switch (state) {
    case SetupState::Checking:
      ImGui::TextUnformatted("...");
      if (SettledButton(UiText(15))) app.cancelRequested.exchange(true);
      break;
    case SetupState::CheckPassed:
      WrappedText(kColorSuccess, UiText(11));
      // Only a warning: the install button below stays usable. An unknown amount arrives as 0 and
      // therefore warns too.
      if (freeBytes < kRequiredFreeBytes && !app.gameInstalled) {
        ImGui::TextColored(kColorWarning, "%s < %s", UiText(16), FormatGigabytes(kRequiredFreeBytes).c_str());
      }
      if (SettledButton(UiText(10), ImVec2(ImGui::GetFontSize() * 10.0f, 0.0f))) app.StartInstall();
      break;
    case SetupState::CheckFailed:
      WrappedText(kColorError, UiText(12));
      if (!status.empty()) WrappedText(kColorError, WideToUtf8(status).c_str());
      if (SettledButton(UiText(9))) app.StartCheck();
      break;
    case SetupState::Installing:
      DrawInstallProgress(app);
      break;
    case SetupState::Installed:
      ImGui::TextColored(kColorSuccess, "%s", UiText(14));
      if (!status.empty()) WrappedText(kColorWarning, WideToUtf8(status).c_str());
      if (SettledButton("OK")) {
        app.setupRequested = false;
        app.setupState.exchange(SetupState::Idle);
        app.iconsReady = EnsurePreviewIcons(app.folders);
      }
      break;
    case SetupState::InstallFailed:
      WrappedText(kColorError, WideToUtf8(status).c_str());
      if (SettledButton(UiText(10))) app.StartInstall();
      break;
    default:
      // With an empty path there is nothing to check, so the button is greyed out.
      ImGui::BeginDisabled(app.isoPathInput[0] == '\0');
      if (SettledButton(UiText(9))) app.StartCheck();
      ImGui::EndDisabled();
      break;
  }
}

}  // namespace

void DrawSetupView(App& app) {
  SeparatorWithText(UiText(5));
  WrappedText(UiText(6));
  ImGui::Spacing();

  // One read for the whole frame, so that the path row, the action and the leave button agree even
  // if the state changes meanwhile.
  const SetupState state = app.setupState.load();
  DrawImagePathRow(app, state == SetupState::Checking || state == SetupState::Installing);

  const uint64_t freeBytes = FreeBytesForGameFolder(app);
  ImGui::Text("%s: %s  (%s: %s)", UiText(16), FormatGigabytes(freeBytes).c_str(), UiText(71),
              WideToUtf8(app.folders.root + L"\\game").c_str());
  const std::string longRoot = LongRootNote(app.folders);
  if (!longRoot.empty()) WrappedText(kColorWarning, longRoot.c_str());
  ImGui::Spacing();

  std::wstring status;
  {
    std::lock_guard lock(app.setupMutex);
    status = app.statusText;
  }
  DrawStateAndAction(app, state, freeBytes, status);

  // Leaving without a setup is offered only when a game is already installed. The two excluded
  // states bring their own Cancel or OK button.
  if (state != SetupState::Installing && state != SetupState::Installed && app.gameInstalled) {
    ImGui::Spacing();
    // An identity apart from the Cancel of a running check, drawn in the same frame.
    ImGui::PushID("leave");
    if (SettledButton(UiText(15))) app.setupRequested = false;
    ImGui::PopID();
  }
}
