#pragma once

#include <rex/ui.h>

// What the game-input filter needs of the GUI drawer. The drawer's dialog list and its
// IO record belong to the UI thread, and the drawer draws dialogs that are not the
// host's (the framework's own): a dialog of the host's that draws nothing publishes the
// drawer's whole state here in every frame, and the filter, which the input system asks
// on any thread, reads only these.

class DrawerStatePublisher : public rex::ui::ImGuiDialog {
 public:
  explicit DrawerStatePublisher(rex::ui::ImGuiDrawer* drawer);
  void OnDraw(ImGuiIO& io) override;
  // At once (UI thread): whether the drawer shows a dialog besides this one, and whether
  // Dear ImGui wants the mouse.
  void Publish();
};

// Any thread.
bool DrawerHasDialogs();
bool DrawerWantsMouse();
