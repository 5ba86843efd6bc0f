#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "json_document.h"

// The input-bindings.json document: an object with "language", "mnk_sensitivity",
// "keybinds" (button name -> key list) and "hotkeys" (action -> key name). Members the
// launcher does not know stay in the tree and are written back unchanged.
using InputBindings = JsonValue;

// The controller buttons a key list may be bound to, in their fixed order.
inline constexpr std::array<std::string_view, 25> BindableButtonNames = {
    "a",           "b",            "x",           "y",           "left_trigger",
    "right_trigger", "left_shoulder", "right_shoulder", "lstick_up", "lstick_down",
    "lstick_left", "lstick_right", "lstick_press", "rstick_up",   "rstick_down",
    "rstick_left", "rstick_right", "rstick_press", "dpad_up",     "dpad_down",
    "dpad_left",   "dpad_right",   "back",         "start",       "guide"};

bool IsBindableButton(std::string_view name);

struct KeyName {
  uint32_t virtualKey;
  std::string_view name;
};

// The key-name vocabulary, in ascending order of virtual-key code.
extern const std::array<KeyName, 97> KeyNameTable;

struct HotkeyAction {
  std::string_view name;
  std::string_view englishLabel;
  std::string_view germanLabel;
  std::string_view defaultKey;
};

// The port hotkeys with their defaults.
extern const std::array<HotkeyAction, 3> HotkeyActionTable;

// Parses the document; true only when the text parses and its root is an object.
bool ParseInputBindings(std::string_view text, InputBindings& bindings);
