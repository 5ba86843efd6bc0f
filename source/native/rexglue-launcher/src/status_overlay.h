#pragma once

#include <rex/ui.h>

#include <atomic>
#include <thread>

// The status overlay: a small panel in the top-left corner showing Bravo mode and the
// custom partner gear with their keys, while the main module says it should be seen (in
// the front end). A poller thread asks every 250 ms and creates or deletes the panel on
// the UI thread when the answer changes.

class Qz7StatusOverlay : public rex::ui::ImGuiDialog {
 public:
  using ImGuiDialog::ImGuiDialog;
  void OnDraw(ImGuiIO& io) override;
};

class Qz7StatusOverlayController {
 public:
  Qz7StatusOverlayController() = default;
  Qz7StatusOverlayController(const Qz7StatusOverlayController&) = delete;
  Qz7StatusOverlayController& operator=(const Qz7StatusOverlayController&) = delete;

  // Keeps both and starts the poller thread.
  void Start(rex::ui::ImGuiDrawer* drawer, rex::ui::WindowedAppContext* context);
  // Sets the stop flag and joins the poller; the overlay is deleted (while the drawer
  // still exists) or only forgotten.
  void Stop(bool delete_overlay);
  // UI thread.
  Qz7StatusOverlay* overlay() const { return overlay_; }

 private:
  // The poller thread's body.
  void OverlayStatePoller();
  // Posted to the UI thread.
  void ApplyVisibility(bool visible);

  rex::ui::ImGuiDrawer* drawer_ = nullptr;
  rex::ui::WindowedAppContext* context_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread poller_;
  Qz7StatusOverlay* overlay_ = nullptr;
};
