/*
 * Shows two on/off states with their keys in a small panel that exists only while it is wanted.
 * The poller thread watches the exported state and posts each change to the UI thread, where the
 * panel is created or deleted. The panel reads the state again for every frame, so its rows do not
 * wait for the poller.
 */
#include "status_overlay.h"

#include <imgui.h>

#include <algorithm>
#include <utility>

#include "toolkit/hook_toolkit.h"
#include "overlay_exports.h"

namespace {

constexpr uint32_t kPollMilliseconds = 250;
const ImVec4 kOnColour(0.35f, 0.9f, 0.35f, 1.0f);
const ImVec4 kOffColour(0.75f, 0.75f, 0.75f, 1.0f);
const ImVec4 kKeyColour(1.0f, 0.85f, 0.4f, 1.0f);

constexpr const char* kBravoRow = "Bravo-Modus";
constexpr const char* kGearRow = "Custom KI-Partner-Gear";

float TextWidth(const char* text) { return ImGui::CalcTextSize(text).x; }

// Where the state and the key columns start: at 250 and 320, or further right where the
// longest text before them needs it at the window's font scale.
struct StatusColumns {
  float state;
  float key;
};

// Must run after the window's font scale is set, because the text widths depend on it. With
// padding and spacing of 8, a label 300 wide and a word 60 wide, the state starts at 8 + 300 + 8 =
// 316 and the key at 316 + 60 + 8 = 384; shorter texts leave 250 and 320.
StatusColumns FindStatusColumns() {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float label = std::max(TextWidth(kBravoRow), TextWidth(kGearRow));
  const float state = std::max(250.0f, style.WindowPadding.x + label + style.ItemSpacing.x);
  const float word = std::max(TextWidth("AN"), TextWidth("AUS"));
  return {state, std::max(320.0f, state + word + style.ItemSpacing.x)};
}

void DrawStatusRow(const StatusColumns& columns, const char* text, uint32_t on, const char* key) {
  ImGui::TextUnformatted(text);
  ImGui::SameLine(columns.state);
  ImGui::TextColored(on != 0 ? kOnColour : kOffColour, "%s", on != 0 ? "AN" : "AUS");
  ImGui::SameLine(columns.key);
  ImGui::TextColored(kKeyColour, "[%s]", key);
}

}  // namespace

void Qz7StatusOverlay::OnDraw(ImGuiIO&) {
  OverlayState state;
  // Hides the panel at once when the state changes, before the poller has had it deleted.
  if (!ReadOverlayState(state) || state.visible == 0) return;
  ImGui::SetNextWindowPos(ImVec2(16.0f, 16.0f), ImGuiCond_Always, ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowBgAlpha(0.6f);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                 ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNavInputs |
                                 ImGuiWindowFlags_NoNavFocus;
  if (ImGui::Begin("##qz7_status", nullptr, flags)) {
    ImGui::SetWindowFontScale(1.8f);
    const StatusColumns columns = FindStatusColumns();
    DrawStatusRow(columns, kBravoRow, state.bravo, state.bravo_key);
    DrawStatusRow(columns, kGearRow, state.partner_gear, state.gear_key);
  }
  // Dear ImGui wants End after every Begin, even one that returned false.
  ImGui::End();
}

void Qz7StatusOverlayController::Start(rex::ui::ImGuiDrawer* drawer, rex::ui::WindowedAppContext* context) {
  drawer_ = drawer;
  context_ = context;
  // Started last, since the poller uses the context set above.
  poller_ = std::thread(&Qz7StatusOverlayController::OverlayStatePoller, this);
}

void Qz7StatusOverlayController::Stop(bool delete_overlay) {
  // The flag must be set before the join, or the poller would never leave its loop; the join can
  // wait out a poll interval. A second Stop finds no thread and a null overlay.
  stop_.exchange(true);
  if (poller_.joinable()) poller_.join();
  if (delete_overlay) delete overlay_;
  overlay_ = nullptr;
}

void Qz7StatusOverlayController::OverlayStatePoller() {
  bool last = false;
  while (!stop_.load()) {
    qz7::SleepMilliseconds(kPollMilliseconds);
    OverlayState state;
    // A failed read counts as hidden.
    const bool visible = ReadOverlayState(state) && state.visible != 0;
    if (visible != last) context_->CallInUIThread([this, visible] { ApplyVisibility(visible); });
    last = visible;
  }
}

void Qz7StatusOverlayController::ApplyVisibility(bool visible) {
  // A call posted before Stop may run after it and would otherwise create a new panel.
  if (stop_.load()) return;
  if (visible && overlay_ == nullptr) overlay_ = new Qz7StatusOverlay(drawer_);
  if (!visible) delete std::exchange(overlay_, nullptr);
}
