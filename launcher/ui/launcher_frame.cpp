/*
 * Draws one launcher frame as a single undecorated window that fills the main viewport. A game
 * that has ended is collected first, then either the setup view or the page tabs are drawn,
 * depending on the install state in App. The tabs come from a table that pairs a label function
 * with a draw function.
 */
#include "launcher_frame.h"

#include <imgui.h>

#include <array>
#include <cstdio>

#include "../app/app.h"
#include "pages.h"
#include "setup_view.h"
#include "text/ui_text.h"

namespace {

// Labels are functions, not strings, because the text is fetched anew each frame and can follow
// the language.
struct PageTab {
  const char* (*label)();
  void (*draw)(App&);
};

// The tabs in their order; the index is the number --tab= selects.
constexpr std::array<PageTab, 6> kPageTabs = {{
    {[] { return UiText(1); }, DrawPlayPage},
    {[] { return UiText(2); }, DrawSettingsPage},
    {[] { return UiPair("Steuerung", "Controls"); }, DrawControlsPage},
    {[] { return "Partner"; }, DrawPartnerPage},
    {[] { return UiText(3); }, DrawProfilesPage},
    {[] { return UiText(4); }, DrawHelpPage},
}};

void DrawPageTabs(App& app) {
  if (ImGui::BeginTabBar("tabs")) {
    for (int n = 0; n < static_cast<int>(kPageTabs.size()); ++n) {
      // The identity stays the same when the language changes, so the open tab stays open.
      char label[128];
      // Dear ImGui takes the identity from "###" on, so "Steuerung###tab2" and "Controls###tab2"
      // are one tab.
      std::snprintf(label, sizeof label, "%s###tab%d", kPageTabs[n].label(), n);
      const ImGuiTabItemFlags flags = app.requestedTab == n ? ImGuiTabItemFlags_SetSelected : 0;
      if (ImGui::BeginTabItem(label, nullptr, flags)) {
        ImGui::BeginChild("page", ImVec2(0.0f, 0.0f));
        kPageTabs[n].draw(app);
        ImGui::EndChild();
        ImGui::EndTabItem();
      }
    }
    ImGui::EndTabBar();
  }
  // A request lasts for one drawn frame; kept longer, it would force its tab open against the
  // user's clicks. While the setup view shows, this is not reached and the request waits.
  app.requestedTab = -1;
}

}  // namespace

void DrawLauncherFrame(App& app) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                      ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_NoBringToFrontOnFocus;
  if (ImGui::Begin("##main", nullptr, kFlags)) {
    ImGui::TextUnformatted(UiText(0));
    ImGui::Separator();
    app.CollectEndedGame();
    // A finished install stays on screen until its OK, which also builds the previews.
    if (!app.gameInstalled || app.setupRequested || app.setupState == SetupState::Installed) {
      DrawSetupView(app);
    } else {
      DrawPageTabs(app);
    }
  }
  // Dear ImGui requires End even when Begin returned false.
  ImGui::End();
  if (app.savedTimer > 0.0f) app.savedTimer -= ImGui::GetIO().DeltaTime;
}
