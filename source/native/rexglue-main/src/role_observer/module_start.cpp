#include "role_observer/role_observer.h"

#include <string>

#include "role_observer/abort.h"
#include "role_observer/aim_scan.h"
#include "role_observer/hooks.h"
#include "role_observer/hotkeys.h"
#include "role_observer/voice.h"

// Module start: the C run-time builds the objects below in this order when the module
// loads; the hotkey thread starts from the load step after them. The switches they set
// are constant-initialised (switches.cpp), so they are in place before any of them.
VoiceSelectionCache VoiceCache;

namespace {

[[maybe_unused]] const bool abort_handler_installed = [] {
  InstallAbortStackLog();
  return true;
}();

constexpr uint32_t kHotkeyTickMilliseconds = 30;

// The co-op mode that keeps the hotkeys off, or null.
const char* hotkeys_disabled_by = nullptr;

// Sets the switches as the module loads; the load step then starts the hotkey thread.
class HotkeyPoller {
 public:
  HotkeyPoller() {
    const SwitchesAtLoad switches = ReadSwitchesAtLoad(OnlineRoleIsolation());
    BravoModeRequested.store(switches.bravo);
    BravoMode.store(switches.bravo);
    PartnerGearActive.store(switches.partner_gear);
    hotkeys_disabled_by = switches.coop;
  }
};
const HotkeyPoller hotkey_poller;
// Reads QZ7_AIM_SCAN as the module loads; its thread starts from the load step below.
const AimScanner aim_scanner;

void PollHotkeys() {
  HotkeyTicker ticker(qz7::EnvValue(L"QZ7_INPUT_BINDINGS", 32768).value_or(std::wstring()));
  for (;;) {
    qz7::SleepMilliseconds(kHotkeyTickMilliseconds);
    ticker.Tick();
  }
}

// The co-op line is logged here, where the runtime's log is set up.
void StartHotkeyThread() {
  if (hotkeys_disabled_by != nullptr) {
    QZ7_LOG_WARN("QZ7_COOP role/partner hotkeys disabled; original roles retained ({})", hotkeys_disabled_by);
    return;
  }
  qz7::StartModuleThread("QZ7_HOTKEYS", PollHotkeys);
}
[[maybe_unused]] const qz7::LoadStep hotkey_thread("hotkey thread", &StartHotkeyThread);
[[maybe_unused]] const qz7::LoadStep aim_scan_thread("aim scanner", [] { aim_scanner.Start(); });

}  // namespace
