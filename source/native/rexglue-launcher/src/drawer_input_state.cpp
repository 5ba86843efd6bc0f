/*
 * Copies two facts about the drawer into atomics, on construction and on each draw, for other
 * threads to read.
 */
#include "drawer_input_state.h"

#include <imgui.h>

#include <atomic>

namespace {

std::atomic<bool> has_dialogs{false};
std::atomic<bool> wants_mouse{false};

}  // namespace

DrawerStatePublisher::DrawerStatePublisher(rex::ui::ImGuiDrawer* drawer) : ImGuiDialog(drawer) { Publish(); }

void DrawerStatePublisher::OnDraw(ImGuiIO&) { Publish(); }

void DrawerStatePublisher::Publish() {
  // The count includes this publisher, hence more than 1.
  has_dialogs.store(drawer()->DialogCount() > 1);
  wants_mouse.store(drawer()->GetIO().WantCaptureMouse);
}

bool DrawerHasDialogs() { return has_dialogs.load(); }

bool DrawerWantsMouse() { return wants_mouse.load(); }
