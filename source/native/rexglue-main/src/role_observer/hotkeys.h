#pragma once

// The hotkey thread's work: the bindings of input-bindings.json and one tick of the
// thread, which flips and saves the switches on a key press and brings Bravo mode in
// force into line with the request while no soldiers are in play.

#include <cstdint>
#include <string>

// Reads the two bindings from the bindings file (defaults "F9" and "F6" where it gives
// none); an unknown key name keeps the binding. A file above 1 MiB counts as unreadable.
void ReloadHotkeys(const std::wstring& path);

class HotkeyTicker {
 public:
  // `bindings_path`: the file QZ7_INPUT_BINDINGS names (empty: none).
  explicit HotkeyTicker(std::wstring bindings_path);
  // One tick after the thread's sleep: bindings, key presses, Bravo mode in force.
  void Tick();

 private:
  struct Key {
    uint32_t code = 0;
    bool down = false;
  };

  void CheckBindingsFile();
  // A press: the same code as last tick, down now (with the game in front) and not then.
  static bool Pressed(Key& key, uint32_t code);
  void FlipPartnerGear();
  void FlipBravoMode();
  void ApplyBravoMode();

  std::wstring bindings_path_;
  uint64_t last_write_time_ = ~0ull;
  uint32_t tick_ = 0;
  Key partner_gear_;
  Key bravo_mode_;
};
