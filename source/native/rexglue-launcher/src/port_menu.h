#pragma once

#include <rex/input.h>
#include <rex/ui.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "drawer_input_state.h"
#include "port_menu_view.h"

// The port menu: F4 opens and closes it, and game input pauses while it is open. The
// controller belongs to the host application; a Menu dialog exists only while open.

namespace qz7menu {

class Menu : public rex::ui::ImGuiDialog {
 public:
  Menu(rex::ui::ImGuiDrawer* drawer, rex::ui::ImmediateDrawer* immediate, std::function<void()> close);
  void OnDraw(ImGuiIO& io) override;
  MenuState& state() { return state_; }

 private:
  std::function<void()> close_;
  MenuState state_;
};

// What the menu test thread reaches the controller through; the controller cuts it at
// its teardown, so a late thread posts nothing.
struct ControllerLink;

class Controller {
 public:
  Controller();
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // With QZ7_PORT_MENU on: keeps the three, adds the drawer's state publisher for the
  // input filter, puts the menu's F4 bind in place of the settings bind and, with
  // QZ7_PORT_MENU_TEST, starts the menu test thread.
  void Start(rex::ui::ImGuiDrawer* drawer, rex::ui::WindowedAppContext* context, rex::ui::ImmediateDrawer* immediate);
  // The game gets input only while no menu is open and the drawer does not want the mouse.
  void HookInput(rex::input::InputSystem* input);
  // The ordinary teardown: deletes the open menu and the publisher (the drawer still
  // exists).
  void Shutdown();

  bool started() const { return drawer_ != nullptr; }
  bool is_open() const { return open_.load(); }
  // UI thread.
  Menu* menu() const { return menu_; }

 private:
  friend struct ControllerLink;
  // The bind's callback.
  void Toggle();
  void OpenMenu();
  void DeleteMenu();
  // The close of the menu numbered `serial`; a newer menu is left alone.
  void CloseMenu(uint64_t serial);
  void Detach();

  rex::ui::ImGuiDrawer* drawer_ = nullptr;
  rex::ui::ImmediateDrawer* immediate_ = nullptr;
  rex::ui::WindowedAppContext* context_ = nullptr;
  Menu* menu_ = nullptr;
  DrawerStatePublisher* publisher_ = nullptr;
  std::atomic<bool> open_{false};
  uint64_t menu_serial_ = 0;
  rex::input::InputSystem* input_ = nullptr;
  std::shared_ptr<ControllerLink> link_;
};

// QZ7_PORT_MENU_TEST (16 units): N seconds as milliseconds when N (_wtoi) is above 0.
std::optional<uint64_t> MenuTestDelay();
// Sleeps `milliseconds`, then opens the menu on the UI thread unless one is open.
void MenuTestThread(std::shared_ptr<ControllerLink> link, uint64_t milliseconds);

}  // namespace qz7menu
