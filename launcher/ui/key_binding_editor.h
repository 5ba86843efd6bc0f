#pragma once

#include <array>
#include <string>
#include <string_view>

struct App;

// The editor of the input-bindings document on the Settings and Controls pages: the game
// language, the stick-mode sensitivity, the port hotkeys and the keys of each controller
// button. Edits change only `App::inputBindings` and set `settingsDirty`.

struct ButtonBinding {
  std::string_view name;
  const char* englishLabel;
  const char* germanLabel;
};

// The controller buttons the editor offers, in display order ("guide" has no row).
extern const std::array<ButtonBinding, 24> ButtonBindingTable;

// The label of the host function a key name already triggers (in the interface
// language), or null. Names with modifier prefixes never match.
const char* HotkeyActionLabel(std::string_view keyName);

// Whether a port hotkey may be this key: one character, F1 to F12, Numpad0 to Numpad9 or
// one of a few named keys.
bool IsAcceptedHotkeyName(std::string_view keyName);

// One row of a three-column editor table: label, keys (or the capture prompt) and the
// buttons that start a capture ("Change", and for button rows "+" and "x").
void CaptureKeyBinding(App& app, std::string_view name, const char* label, const std::string& current, bool isHotkey);

// One step of a running key capture: polls the keys while the launcher window is in
// front and stores the key once one is pressed (a lone modifier once it is released).
void PollKeyCapture(App& app);

// The game-language list of the Settings page.
void DrawGameLanguageSelector(App& app);

// The Controls page's part: the stick-mode slider, the capture step, the hotkey and
// button tables and the capture message.
void DrawKeyBindingEditor(App& app);
