#include "drawer_input_state.h"

#include <imgui.h>
#include <rex/ui.h>

#include <atomic>

namespace {

std::atomic<bool> has_dialogs{false};
std::atomic<bool> wants_mouse{false};

}  // namespace

void PublishDrawerState(rex::ui::ImGuiDrawer* drawer) {
  if (drawer == nullptr) return;
  has_dialogs.store(drawer->HasDialogs());
  wants_mouse.store(drawer->GetIO().WantCaptureMouse);
}

bool DrawerHasDialogs() { return has_dialogs.load(); }

bool DrawerWantsMouse() { return wants_mouse.load(); }
