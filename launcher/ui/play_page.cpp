/*
 * Draws the play page: profile choice, local or split-screen play with device assignment, and
 * online co-op. Widgets change app.settings directly and mark it dirty, while each start button
 * first sets the mode and then calls StartGame. The modes used here are 0 for one player, 1 for
 * split screen, 2 for hosting and 3 for joining. The whole page is disabled while the game runs.
 * ProfileSlotCombo serves both player slots.
 */
#include <imgui.h>

#include <cstdio>

#include "../app/app.h"
#include "../formats/pad_players.h"
#include "../shell/controller_probe.h"
#include "imgui_compat.h"
#include "pages.h"
#include "text/ui_text.h"
#include "ui_widgets.h"

namespace {

constexpr char kLoopbackAddress[] = "127.0.0.1";

// Resolved the first time a controller row is drawn, then kept for the process.
XInputGetStateCall ControllerProbe() {
  static const XInputGetStateCall probe = ProbeXInputController();
  return probe;
}

const char* PlayerName(int index) {
  return index == 0 ? UiPair("Spieler 1", "Player 1") : UiPair("Spieler 2", "Player 2");
}

ImVec2 StartButtonSize() {
  const float font = ImGui::GetFontSize();
  // Measured in font heights so that the button grows with the scale: a 19 px font gives 266 x
  // 41.8 px.
  return ImVec2(14.0f * font, 2.2f * font);
}

void DrawControllerRows(App& app) {
  const char* entries[] = {UiPair("nicht benutzt", "not used"), PlayerName(0), PlayerName(1)};
  // The setting is text; it is parsed anew each frame and written back only after a change, so no
  // second copy can drift from it.
  PadPlayers players = ParsePadPlayers(app.settings.pad_players);
  bool changed = false;
  for (int k = 1; k <= 4; ++k) {
    ImGui::PushID(k - 1);
    char label[32];
    std::snprintf(label, sizeof label, "Controller %d", k);
    // Stored players start at -1, list entries at 0: -1 shows "not used", 0 shows player 1 and 1
    // shows player 2. The choice is turned back by subtracting 1.
    int shown = players[k - 1] + 1;
    ImGui::SetNextItemWidth(10.0f * ImGui::GetFontSize());
    if (ImGui::Combo(label, &shown, entries, 3)) {
      players[k - 1] = shown - 1;
      changed = true;
    }
    // XInput counts controllers from 0, the labels from 1: "Controller 1" is index 0.
    if (IsControllerConnected(ControllerProbe(), static_cast<DWORD>(k - 1))) {
      ImGui::SameLine();
      ImGui::TextColored(kColorSuccess, "%s", UiPair("(Xbox-Controller verbunden)", "(Xbox controller connected)"));
    }
    ImGui::PopID();
  }
  if (changed) {
    app.settings.pad_players = FormatPadPlayers(players);
    app.settingsDirty = true;
  }
}

void DrawSplitScreenOptions(App& app) {
  // Leaving out the first slot's profile keeps both players from choosing the same one.
  if (ProfileSlotCombo(UiText(24), app, app.settings.slot2, true, &app.settings.slot1)) app.settingsDirty = true;
  WrappedText(UiText(27));
  SeparatorWithText(UiPair("Geräte", "Devices"));

  const char* players[] = {PlayerName(0), PlayerName(1)};
  int keyboardPlayer = app.settings.mnk_player;
  ImGui::SetNextItemWidth(10.0f * ImGui::GetFontSize());
  if (ImGui::Combo(UiPair("Tastatur/Maus", "Keyboard/mouse"), &keyboardPlayer, players, 2)) {
    app.settings.mnk_player = keyboardPlayer;
    app.settingsDirty = true;
  }
  DrawControllerRows(app);
  if (ImGui::SmallButton(UiPair("Standard (Tastatur Spieler 1, Controller 1 Spieler 2)",
                                "Default (keyboard player 1, controller 1 player 2)"))) {
    app.settings.mnk_player = 0;
    // The text is emptied, not rewritten; DrawControllerRows parses it again in the next frame.
    app.settings.pad_players.clear();
    app.settingsDirty = true;
  }
  WrappedDimmedText(
      UiPair("Controller werden in der Reihenfolge nummeriert, in der sie angeschlossen wurden. F1 im "
             "Spiel wechselt die Tastatur zwischen den Spielern.",
             "Controllers are numbered in the order they were connected. F1 in game switches the "
             "keyboard between players."));
}

void DrawLocalPlay(App& app) {
  if (ProfileSlotCombo(UiText(23), app, app.settings.slot1, false, nullptr)) {
    // The second list hides the first player's profile, but the first list offers them all. If
    // slot 1 is A and slot 2 is B, picking B for slot 1 empties slot 2, so the two never end up
    // equal here.
    if (app.settings.slot2 == app.settings.slot1) app.settings.slot2.clear();
    app.settingsDirty = true;
  }
  SeparatorWithText(UiPair("Spielen (allein oder Splitscreen)", "Play (alone or split screen)"));
  // Modes 2 and 3, left by an online start, also show as unticked.
  bool splitScreen = app.settings.mode == 1;
  if (ImGui::Checkbox(UiPair("Splitscreen mit 2 Spielern an diesem PC", "Split screen with 2 players on this PC"),
                      &splitScreen)) {
    app.settings.mode = splitScreen ? 1 : 0;
    app.settingsDirty = true;
  }
  if (splitScreen) {
    ImGui::Indent();
    DrawSplitScreenOptions(app);
    ImGui::Unindent();
  }
  ImGui::BeginDisabled(!app.CanStartGame());
  if (ImGui::Button(UiPair("Spielen", "Play"), StartButtonSize())) {
    // Needed even though the checkbox sets the mode: after hosting, the mode is still 2 with the
    // box unticked, and without this line "Play" would start another online game.
    app.settings.mode = splitScreen ? 1 : 0;
    app.StartGame();
  }
  ImGui::EndDisabled();
}

void DrawAddressCombo(App& app) {
  ImGui::SetNextItemWidth(16.0f * ImGui::GetFontSize());
  // EndCombo may be called only when BeginCombo returned true, so a closed list leaves here.
  if (!ImGui::BeginCombo(UiText(25), app.settings.host_ip.c_str())) return;
  const auto offer = [&app](int index, const std::string& address) {
    // The position is the identity, so an address that appears twice still gives two distinct
    // entries.
    ImGui::PushID(index);
    if (ImGui::Selectable(address.c_str(), address == app.settings.host_ip)) {
      app.settings.host_ip = address;
      app.settingsDirty = true;
    }
    ImGui::PopID();
  };
  const int count = static_cast<int>(app.localAddresses.size());
  for (int i = 0; i < count; ++i) offer(i, app.localAddresses[i]);
  // Takes the next free number: with two local addresses they are 0 and 1, and this one is 2. It
  // is offered even when the list of local addresses is empty.
  offer(count, kLoopbackAddress);
  ImGui::EndCombo();
}

void DrawOnlinePlay(App& app) {
  ImGui::Spacing();
  SeparatorWithText(UiPair("Online-Koop (LAN oder virtuelles LAN)", "Online co-op (LAN or virtual LAN)"));
  // The role is taken from the saved mode once. After that the radio buttons own it, and ticking
  // split screen, which changes the mode, does not move them.
  if (!app.onlineRoleTaken) {
    app.onlineRole = app.settings.mode == 3 ? 1 : 0;
    app.onlineRoleTaken = true;
  }
  ImGui::RadioButton(UiPair("Spiel hosten", "Host a game"), &app.onlineRole, 0);
  ImGui::SameLine();
  ImGui::RadioButton(UiPair("Spiel beitreten", "Join a game"), &app.onlineRole, 1);
  const bool joining = app.onlineRole == 1;

  DrawAddressCombo(app);
  if (joining) {
    ImGui::SetNextItemWidth(16.0f * ImGui::GetFontSize());
    if (ImGui::InputTextWithHint(UiText(26), "192.168.0.10", app.joinAddressInput, sizeof app.joinAddressInput)) {
      app.settingsDirty = true;
    }
  }
  WrappedText(UiText(28));
  if (!joining) WrappedDimmedText(UiText(68));

  // Joining also needs some text in the address field; hosting does not.
  ImGui::BeginDisabled(!app.CanStartGame() || (joining && app.joinAddressInput[0] == '\0'));
  const char* label = joining ? UiPair("Online-Koop beitreten", "Join online co-op")
                              : UiPair("Online-Koop hosten", "Host online co-op");
  if (ImGui::Button(label, StartButtonSize())) {
    // The mode is set on the click, not by the radio buttons, so merely looking at the online
    // options changes no setting.
    app.settings.mode = joining ? 3 : 2;
    app.StartGame();
  }
  ImGui::EndDisabled();
}

}  // namespace

bool ProfileSlotCombo(const char* label, App& app, std::string& slot, bool allowNone, const std::string* leaveOut) {
  // An empty slot or an id that matches no profile gives null, and the list then shows the text
  // for no profile.
  const PlayerProfile* current = FindProfile(app.profiles, slot);
  ImGui::SetNextItemWidth(16.0f * ImGui::GetFontSize());
  if (!ImGui::BeginCombo(label, current != nullptr ? current->name.c_str() : UiText(67))) return false;
  bool picked = false;
  if (allowNone && ImGui::Selectable(UiText(67), current == nullptr)) {
    slot.clear();
    picked = true;
  }
  for (const PlayerProfile& profile : app.profiles) {
    if (leaveOut != nullptr && profile.id == *leaveOut) continue;
    // The id keeps profiles with equal names apart; as labels alone they would clash in Dear
    // ImGui.
    ImGui::PushID(profile.id.c_str());
    if (ImGui::Selectable(profile.name.c_str(), &profile == current)) {
      slot = profile.id;
      picked = true;
    }
    ImGui::PopID();
  }
  ImGui::EndCombo();
  return picked;
}

void DrawPlayPage(App& app) {
  // Asked once, so the page is consistent within a frame; a game started by a button below
  // disables it from the next frame on.
  const bool running = IsGameRunning(app.gameProcesses);
  ImGui::BeginDisabled(running);
  DrawLocalPlay(app);
  DrawOnlinePlay(app);
  ImGui::EndDisabled();
  if (running) {
    ImGui::TextColored(kColorSuccess, "%s", UiText(22));
  } else if (!app.playStatus.empty()) {
    WrappedText(app.playStatus.c_str());
  }
}
