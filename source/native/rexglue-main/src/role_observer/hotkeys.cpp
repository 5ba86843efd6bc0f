/*
 * Turns key presses into two saved switches and keeps the key bindings in step with their file.
 * Each tick first looks for a changed bindings file at intervals, then copies both key codes under
 * the bindings mutex, detects presses, flips the switches, and finally reconciles Bravo mode. A
 * Bravo key press changes only the request; the mode in force follows in the reconciling step,
 * which waits while soldiers are found.
 */
#include "role_observer/hotkeys.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "portable/hotkey_text.h"
#include "role_observer/hooks.h"

namespace {

constexpr size_t kBindingsFileLimit = 1 << 20;
constexpr uint32_t kBindingsCheckTicks = 33;
constexpr uint64_t kRecentPlayMilliseconds = 3000;

// The whole file, or empty when it cannot be read or exceeds the limit.
std::string ReadBindingsText(const std::wstring& path) {
  FILE* file = nullptr;
  if (path.empty() || _wfopen_s(&file, path.c_str(), L"rb") != 0 || file == nullptr) return {};
  std::string text;
  char chunk[4096];
  size_t read = 0;
  // The size test stops the loop after the chunk that passes the limit, so a huge file is never
  // loaded whole; a file of exactly 1 MiB is still accepted.
  while ((read = std::fread(chunk, 1, sizeof(chunk), file)) != 0 && text.size() <= kBindingsFileLimit) {
    text.append(chunk, read);
  }
  std::fclose(file);
  return text.size() > kBindingsFileLimit ? std::string() : text;
}

uint64_t LastWriteTime(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (path.empty() || !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32 | data.ftLastWriteTime.dwLowDateTime;
}

// At most 64 printable characters (32 to 126) of a key name, for a log line: the file may
// hold any bytes there.
std::string Printable(std::string_view name) {
  std::string shown;
  for (const char c : name) {
    if (shown.size() == 64) break;
    if (c >= 32 && c <= 126) shown += c;
  }
  return shown;
}

// Called with the bindings mutex held.
void ReloadBinding(HotkeyBinding& binding, const std::string& text, const char* key, const char* fallback) {
  std::string value = ExtractHotkeyValue(text, key);
  // A missing entry returns to the default key, while an unknown key name below leaves the current
  // binding alone.
  if (value.empty()) value = fallback;
  const uint32_t code = ParseKeyName(UpperAscii(value));
  if (code == 0) {
    QZ7_LOG_WARN("QZ7_HOTKEYS unknown key '{}' for {}; keeping {}", Printable(value), key, Printable(binding.name));
    return;
  }
  binding = HotkeyBinding{code, std::move(value)};
}

const char* OnOff(uint8_t on) { return on != 0 ? "on" : "off"; }
const char* Saved(bool saved) { return saved ? "saved" : "not saved"; }

void BeepFor(uint8_t on) { qz7::PlayBeep(on != 0 ? 880 : 440, 120); }

}  // namespace

void ReloadHotkeys(const std::wstring& path) {
  const std::string text = ReadBindingsText(path);
  // The file is read before the lock is taken, so disk access never holds up a thread waiting for
  // the bindings.
  std::lock_guard lock(HotkeyBindingsMutex);
  ReloadBinding(HotkeyBindings.bravo_mode, text, "bravo_mode", "F9");
  ReloadBinding(HotkeyBindings.partner_gear, text, "partner_gear", "F6");
  QZ7_LOG_WARN("QZ7_HOTKEYS bravo_mode={} partner_gear={}", Printable(HotkeyBindings.bravo_mode.name),
               Printable(HotkeyBindings.partner_gear.name));
}

HotkeyTicker::HotkeyTicker(std::wstring bindings_path) : bindings_path_(std::move(bindings_path)) {}

void HotkeyTicker::Tick() {
  if (tick_ % kBindingsCheckTicks == 0) CheckBindingsFile();
  uint32_t gear_code = 0;
  uint32_t bravo_code = 0;
  {
    std::lock_guard lock(HotkeyBindingsMutex);
    gear_code = HotkeyBindings.partner_gear.code;
    bravo_code = HotkeyBindings.bravo_mode.code;
  }
  // Both keys are sampled before either flip, so each key's stored state is updated on every tick.
  const bool gear_pressed = Pressed(partner_gear_, gear_code);
  const bool bravo_pressed = Pressed(bravo_mode_, bravo_code);
  if (gear_pressed) FlipPartnerGear();
  if (bravo_pressed) FlipBravoMode();
  ApplyBravoMode();
  ++tick_;
}

void HotkeyTicker::CheckBindingsFile() {
  const uint64_t write_time = LastWriteTime(bindings_path_);
  // Any difference counts, so an older file put back also reloads. A missing file gives 0, which
  // differs from the initial all-ones value, so the first tick always loads bindings.
  if (write_time == last_write_time_) return;
  last_write_time_ = write_time;
  ReloadHotkeys(bindings_path_);
}

// A key pressed while another program is in front is already down when the game comes
// back, so it does not fire then.
bool HotkeyTicker::Pressed(Key& key, uint32_t code) {
  const bool down = qz7::IsKeyDown(static_cast<int>(code));
  // After a rebind the codes differ for one tick, which only records the new key's state; a key
  // held during the change must be released before it can fire.
  const bool pressed = code == key.code && down && !key.down && qz7::IsOwnProcessInFront();
  key = Key{code, down};
  return pressed;
}

void HotkeyTicker::FlipPartnerGear() {
  // fetch_xor returns the old value, so the second xor yields the new one: old 0 gives 1, on.
  const uint8_t on = PartnerGearActive.fetch_xor(1) ^ 1;
  const bool saved = WritePartnerActiveState();
  QZ7_LOG_WARN("QZ7_PARTNER_EQUIPMENT key pressed -> {} ({})", OnOff(on), Saved(saved));
  BeepFor(on);
}

void HotkeyTicker::FlipBravoMode() {
  const uint8_t on = BravoModeRequested.fetch_xor(1) ^ 1;
  const bool saved = WritePartnerActiveState();
  // This only chooses the wording of the log line.
  const bool in_play = qz7::TickCount() - LastInPlayTick.load() < kRecentPlayMilliseconds;
  QZ7_LOG_WARN("QZ7_CONTROL_SWAP bravo key pressed -> {} ({}, {})", OnOff(on), Saved(saved),
               in_play ? "from the next checkpoint or level load" : "now");
  BeepFor(on);
}

void HotkeyTicker::ApplyBravoMode() {
  if (LocalCoopDetected.load() != 0) {
    // The request is left untouched, so it can take force again once two players are no longer
    // detected.
    if (BravoMode.load() != 0) {
      BravoMode.store(0);
      QZ7_LOG_WARN("QZ7_CONTROL_SWAP Bravo mode off: two human players");
    }
    return;
  }
  const uint8_t requested = BravoModeRequested.load();
  if (BravoMode.load() == requested) return;
  uint8_t* base = ObservedGuestBase.load();
  uint32_t human = 0;
  uint32_t partner = 0;
  // Only the result matters here, not the two soldiers. While they are found the request stays
  // pending and is tried again next tick; a null base counts as no soldiers.
  if (base != nullptr && FindHumanAndPartnerSoldiers(base, human, partner)) return;
  BravoMode.store(requested);
  QZ7_LOG_WARN("QZ7_CONTROL_SWAP Bravo mode {} (no soldiers)", OnOff(requested));
}
