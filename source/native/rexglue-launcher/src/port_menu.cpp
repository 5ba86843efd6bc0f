/*
 * Creates and deletes the menu dialog on F4, and ties game input to whether it is open. A close
 * asked for inside the dialog comes back through the UI thread's queue with a serial number, so no
 * dialog is deleted while it draws. Each opening or closing updates `open_` for the input filter
 * and then publishes the drawer's state. The test thread reaches the controller only through the
 * shared link, which Detach empties under its mutex.
 */
#include "port_menu.h"

#include <cwchar>
#include <mutex>
#include <thread>
#include <utility>

#include "toolkit/hook_toolkit.h"
#include "qz7_launcher_app.h"

namespace qz7menu {

struct ControllerLink {
  std::mutex mutex;
  Controller* controller = nullptr;

  // Posts the test opening while the controller lives.
  void PostTestOpen(const std::shared_ptr<ControllerLink>& self) {
    // Held while posting, so Detach cannot finish between the null test and the use of `context_`.
    // The posted function locks the same non-recursive mutex and must not run inside this call.
    std::lock_guard lock(mutex);
    if (controller == nullptr) return;
    controller->context_->CallInUIThread([self] {
      std::lock_guard lock(self->mutex);
      if (self->controller != nullptr && self->controller->menu_ == nullptr) self->controller->OpenMenu();
    });
  }
};

namespace {

MakeTexture TextureMaker(rex::ui::ImmediateDrawer* immediate) {
  if (immediate == nullptr) return {};
  return [immediate](int width, int height, const std::vector<uint8_t>& rgba) -> ThumbnailTexture {
    rex::ui::ImmediateTexturePtr texture =
        immediate->CreateTexture(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1, false, rgba.data());
    if (!texture) return nullptr;
    // The shared pointer takes over the texture. Its type is erased to void, so the deleter has to
    // cast it back.
    return ThumbnailTexture(texture.release(), [](void* released) {
      rex::ui::ImmediateTextureDeleter{}(static_cast<rex::ui::ImmediateTexture*>(released));
    });
  };
}

void SleepLong(uint64_t milliseconds) {
  constexpr uint64_t kLongestSleep = 0xFFFFFFFE;  // 0xFFFFFFFF would be forever
  // For example, 5,000,000,000 ms becomes one sleep of 4,294,967,294 and one of 705,032,706.
  while (milliseconds > 0) {
    const uint64_t step = std::min(milliseconds, kLongestSleep);
    qz7::SleepMilliseconds(static_cast<uint32_t>(step));
    milliseconds -= step;
  }
}

}  // namespace

Menu::Menu(rex::ui::ImGuiDrawer* drawer, rex::ui::ImmediateDrawer* immediate, std::function<void()> close)
    : ImGuiDialog(drawer), close_(std::move(close)), state_(LoadMenuState(TextureMaker(immediate))) {}

void Menu::OnDraw(ImGuiIO& io) {
  if (!DrawMenuWindow(state_, io)) close_();
}

Controller::Controller() : link_(std::make_shared<ControllerLink>()) { link_->controller = this; }

Controller::~Controller() {
  // The framework's destructor: the dialogs are forgotten, not deleted.
  menu_ = nullptr;
  publisher_ = nullptr;
  Detach();
}

void Controller::Start(rex::ui::ImGuiDrawer* drawer, rex::ui::WindowedAppContext* context,
                       rex::ui::ImmediateDrawer* immediate) {
  if (!IsPortMenuOn()) return;
  drawer_ = drawer;
  context_ = context;
  immediate_ = immediate;
  publisher_ = new DrawerStatePublisher(drawer);
  rex::ui::UnregisterBind("bind_settings");
  rex::ui::RegisterBind("bind_port_menu", "F4", "Toggle the port menu", [this] { Toggle(); });
  if (const std::optional<uint64_t> delay = MenuTestDelay()) std::thread(MenuTestThread, link_, *delay).detach();
}

void Controller::HookInput(rex::input::InputSystem* input) {
  input_ = input;
  input->SetActiveCallback([this] {
    if (open_.load()) return false;
    if (!DrawerHasDialogs()) return true;
    return !DrawerWantsMouse();
  });
}

void Controller::Shutdown() {
  // Goes before the publisher is deleted, because DeleteMenu still publishes through it.
  DeleteMenu();
  delete std::exchange(publisher_, nullptr);
  Detach();
}

void Controller::Toggle() {
  if (menu_ != nullptr) {
    DeleteMenu();
    return;
  }
  OpenMenu();
}

void Controller::OpenMenu() {
  const uint64_t serial = ++menu_serial_;
  Menu* menu = new Menu(drawer_, immediate_, [this, serial] {
    // Deferred because `close_` is called from the menu's own OnDraw: deleting it there would
    // destroy the object and this callback while both run. If F4 replaces menu 1 with menu 2
    // first, the late close carries 1 and does nothing.
    context_->CallInUIThreadDeferred([this, serial] { CloseMenu(serial); });
  });
  delete std::exchange(menu_, menu);
  open_.store(true);
  publisher_->Publish();
}

void Controller::DeleteMenu() {
  delete std::exchange(menu_, nullptr);
  open_.store(false);
  if (publisher_ != nullptr) publisher_->Publish();
}

void Controller::CloseMenu(uint64_t serial) {
  if (menu_ != nullptr && serial == menu_serial_) DeleteMenu();
}

void Controller::Detach() {
  // The filter captures `this`, so it must be removed before the controller is gone.
  if (input_ != nullptr) input_->SetActiveCallback(nullptr);
  input_ = nullptr;
  std::lock_guard lock(link_->mutex);
  link_->controller = nullptr;
}

std::optional<uint64_t> MenuTestDelay() {
  const std::optional<std::wstring> value = qz7::EnvValue(L"QZ7_PORT_MENU_TEST", 16);
  if (!value || value->empty()) return std::nullopt;
  const int seconds = _wtoi(value->c_str());
  if (seconds <= 0) return std::nullopt;
  // Widened before multiplying, since a large int times 1000 would overflow. "5" gives 5000.
  return static_cast<uint64_t>(seconds) * 1000u;
}

void MenuTestThread(std::shared_ptr<ControllerLink> link, uint64_t milliseconds) {
  SleepLong(milliseconds);
  link->PostTestOpen(link);
}

}  // namespace qz7menu
