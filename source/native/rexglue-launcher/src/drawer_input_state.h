#pragma once

namespace rex::ui {
class ImGuiDrawer;
}

// What the game-input filter needs of the GUI drawer. The drawer's dialog list and its
// IO record belong to the UI thread; the UI thread publishes both here (from the host
// dialogs' OnDraw and wherever the host adds or deletes a dialog), and the filter, which
// the input system asks on any thread, reads only these.

// UI thread.
void PublishDrawerState(rex::ui::ImGuiDrawer* drawer);
// Any thread.
bool DrawerHasDialogs();
bool DrawerWantsMouse();
