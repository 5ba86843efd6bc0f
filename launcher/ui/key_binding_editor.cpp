/*
 * Edits the input-bindings document in `app.inputBindings` and captures keys over several frames.
 * The state of a capture lives in App: `captureTarget` names the row being edited and is empty
 * when none is. A row's button starts the capture, and PollKeyCapture then waits until the keys
 * are up, scans them once per frame and passes the found name to CompleteCapture, which stores it
 * and ends the capture. DrawKeyBindingEditor polls before it draws the tables, so a new key shows
 * in the same frame.
 */
#include "key_binding_editor.h"

#include <windows.h>

#include <imgui.h>

#include <cmath>

#include "../app/app.h"
#include "../formats/input_bindings.h"
#include "desktop_calls.h"
#include "imgui_compat.h"
#include "text/ui_text.h"
#include "ui_widgets.h"

// The first column is the member name in the "keybinds" object, so changing one leaves a stored
// binding unread.
const std::array<ButtonBinding, 24> ButtonBindingTable = {{
    {"lstick_up", "Forward", "Vorwärts"},
    {"lstick_down", "Back", "Rückwärts"},
    {"lstick_left", "Left", "Links"},
    {"lstick_right", "Right", "Rechts"},
    {"lstick_press", "Left stick press (L3)", "Linker Stick drücken (L3)"},
    {"rstick_up", "Camera up", "Kamera hoch"},
    {"rstick_down", "Camera down", "Kamera runter"},
    {"rstick_left", "Camera left", "Kamera links"},
    {"rstick_right", "Camera right", "Kamera rechts"},
    {"rstick_press", "Right stick press (R3)", "Rechter Stick drücken (R3)"},
    {"left_trigger", "LT (aim)", "LT (Zielen)"},
    {"right_trigger", "RT (fire)", "RT (Schießen)"},
    {"left_shoulder", "LB", "LB"},
    {"right_shoulder", "RB", "RB"},
    {"a", "A", "A"},
    {"b", "B", "B"},
    {"x", "X", "X"},
    {"y", "Y", "Y"},
    {"dpad_up", "D-pad up", "Steuerkreuz hoch"},
    {"dpad_down", "D-pad down", "Steuerkreuz runter"},
    {"dpad_left", "D-pad left", "Steuerkreuz links"},
    {"dpad_right", "D-pad right", "Steuerkreuz rechts"},
    {"back", "Back", "Back"},
    {"start", "Start", "Start"},
}};

namespace {

// The prefixes keep a hotkey and a button of the same name apart in `captureTarget`. Both must
// stay three characters long, because CompleteCapture cuts off three.
constexpr std::string_view kHotkeyPrefix = "hk:";
constexpr std::string_view kButtonPrefix = "kb:";

struct GameLanguage {
  const char* code;
  const char* label;
};
// The first entry is shown when the document names none of these languages.
// DrawGameLanguageSelector counts on three entries.
constexpr GameLanguage kGameLanguages[] = {{"de", "Deutsch"}, {"en", "English"}, {"it", "Italiano"}};

constexpr std::string_view kNamedHotkeys[] = {"Insert", "Delete", "PageUp", "Return",   "End",       "Tab",
                                              "Home",   "Pause",  "Space",  "PageDown", "Backspace", "ScrollLock"};

// Knows just the codes that do not tell left from right; VK_LSHIFT, for one, is not a modifier
// here.
bool IsModifier(uint32_t virtualKey) {
  return virtualKey == VK_SHIFT || virtualKey == VK_CONTROL || virtualKey == VK_MENU;
}

bool IsKeyDown(uint32_t virtualKey) { return Desktop().isKeyDown(static_cast<int>(virtualKey)); }

bool AnyNamedKeyDown() {
  for (const KeyName& key : KeyNameTable) {
    if (IsKeyDown(key.virtualKey)) return true;
  }
  return false;
}

// Empty when the table has no such key; PollKeyCapture then stores nothing.
std::string_view NameOfKey(uint32_t virtualKey) {
  for (const KeyName& key : KeyNameTable) {
    if (key.virtualKey == virtualKey) return key.name;
  }
  return {};
}

// The first key of the table that is down; modifiers alone are noted as pending in a
// button capture and end the scan in a hotkey capture.
std::string ScanPressedKey(App& app) {
  for (const KeyName& key : KeyNameTable) {
    if (!IsKeyDown(key.virtualKey)) continue;
    if (IsModifier(key.virtualKey)) {
      // A hotkey takes no modifier prefix, so the modifier's own name goes straight to
      // StoreHotkey, which decides on it.
      if (app.captureHotkey) return std::string(key.name);
      // Scanning goes on after a modifier, since a main key further down the table may be held
      // with it.
      app.captureLastKey = static_cast<int>(key.virtualKey);
      continue;
    }
    std::string result;
    if (!app.captureHotkey) {
      // The prefixes have a fixed order, whatever was pressed first: Shift, then Ctrl, then K
      // gives "Ctrl+Shift+K".
      if (IsKeyDown(VK_CONTROL)) result += "Ctrl+";
      if (IsKeyDown(VK_MENU)) result += "Alt+";
      if (IsKeyDown(VK_SHIFT)) result += "Shift+";
    }
    return result.append(key.name);
  }
  return {};
}

// Warns but does not prevent the binding. Without a clash it empties the message, which removes an
// older warning. Other rows of the editor are not compared.
void NoteKeyInUse(App& app, std::string_view keyName) {
  const char* action = HotkeyActionLabel(keyName);
  app.captureMessage =
      action != nullptr ? std::string(UiPair("Achtung, Taste ist schon belegt: ", "Note, key already used: ")) + action
                        : "";
}

void StoreHotkey(App& app, std::string_view action, std::string_view keyName) {
  // A refused key leaves the old binding as it was; the capture ends all the same.
  if (!IsAcceptedHotkeyName(keyName)) {
    app.captureMessage = UiPair("Diese Taste geht hier nicht (nur einzelne Tasten wie F5, G, 7, Einfg).",
                                "This key does not work here (single keys like F5, G, 7, Insert only).");
    return;
  }
  SetMember(GetOrAddObject(app.inputBindings, "hotkeys"), action, MakeStringValue(keyName));
  NoteKeyInUse(app, keyName);
}

void StoreButtonKey(App& app, std::string_view button, std::string_view keyName) {
  JsonValue& keybinds = GetOrAddObject(app.inputBindings, "keybinds");
  std::string keys(keyName);
  const JsonValue* existing = FindMember(keybinds, button);
  // With "+", a key joins the stored list after a comma: "W" and then "Up" give "W,Up". An empty
  // list takes the key alone, so no comma leads. Without "+", the old list is replaced.
  if (app.captureAppend && existing != nullptr && existing->type == JsonType::String) {
    keys = existing->stringValue.empty() ? keys : existing->stringValue + "," + keys;
  }
  SetMember(keybinds, button, MakeStringValue(keys));
  NoteKeyInUse(app, keyName);
}

void CompleteCapture(App& app, std::string_view keyName) {
  // `name` is a view into this copy, so it does not depend on `captureTarget`, which is cleared
  // below.
  const std::string target = app.captureTarget;
  const std::string_view name = std::string_view(target).substr(3);
  if (target.starts_with(kHotkeyPrefix)) {
    StoreHotkey(app, name, keyName);
  } else {
    StoreButtonKey(app, name, keyName);
  }
  app.settingsDirty = true;
  app.captureTarget.clear();
}

// Resets what an earlier capture left behind. A pending modifier kept from before would otherwise
// be stored as soon as this capture is armed.
void StartCapture(App& app, std::string_view rowId, bool append, bool hotkey) {
  app.captureTarget = std::string(rowId);
  app.captureAppend = append;
  app.captureArmed = false;
  app.captureHotkey = hotkey;
  app.captureLastKey = 0;
}

void DrawStickSensitivity(App& app) {
  const JsonValue* member = FindMember(app.inputBindings, "mnk_sensitivity");
  // A missing or non-number member shows as 3.0, and the document stays unchanged until the slider
  // moves.
  float value = member != nullptr && member->type == JsonType::Number ? static_cast<float>(member->numberValue) : 3.0f;
  ImGui::SetNextItemWidth(14.0f * ImGui::GetFontSize());
  if (ImGui::SliderFloat(UiPair("Empfindlichkeit im Stick-Modus (F2)", "Sensitivity in stick mode (F2)"), &value, 0.5f,
                         10.0f, "%.1f")) {
    // Stores the one decimal that the slider shows: 3.14 becomes 31.4, then 31, then 3.1.
    const float rounded = std::round(value * 10.0f) / 10.0f;
    SetMember(app.inputBindings, "mnk_sensitivity", MakeNumberValue(rounded));
    app.settingsDirty = true;
  }
}

constexpr ImGuiTableFlags kEditorTableFlags = ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp;

void DrawHotkeyTable(App& app) {
  SeparatorWithText(UiPair("Tasten (Port)", "Keys (port)"));
  // EndTable may be called only after BeginTable returned true, hence the early return.
  if (!ImGui::BeginTable("hotkeys", 3, kEditorTableFlags)) return;
  for (const HotkeyAction& action : HotkeyActionTable) {
    const JsonValue* member = FindMember(GetOrAddObject(app.inputBindings, "hotkeys"), action.name);
    // A missing, empty or non-string member shows the default key, so a hotkey row falls back
    // where a button row shows as unbound.
    const std::string current = member != nullptr && member->type == JsonType::String && !member->stringValue.empty()
                                    ? member->stringValue
                                    : std::string(action.defaultKey);
    const std::string label(GetUiLanguage() == 1 ? action.englishLabel : action.germanLabel);
    CaptureKeyBinding(app, action.name, label.c_str(), current, true);
  }
  ImGui::EndTable();
}

void DrawButtonTable(App& app) {
  SeparatorWithText(UiPair("Tastenbelegung (Controller-Tasten)", "Key bindings (controller buttons)"));
  if (!ImGui::BeginTable("keybinds", 3, kEditorTableFlags)) return;
  for (const ButtonBinding& button : ButtonBindingTable) {
    // Drawing can add an empty "keybinds" object to the document; this alone does not set
    // `settingsDirty`.
    const JsonValue* member = FindMember(GetOrAddObject(app.inputBindings, "keybinds"), button.name);
    const std::string current = member != nullptr && member->type == JsonType::String ? member->stringValue : "";
    CaptureKeyBinding(app, button.name, UiPair(button.germanLabel, button.englishLabel), current, false);
  }
  ImGui::EndTable();
}

}  // namespace

// Compares the whole name exactly, so "Ctrl+F1" does not match "F1".
const char* HotkeyActionLabel(std::string_view keyName) {
  struct Row {
    std::string_view key;
    const char* english;
    const char* german;
  };
  static constexpr Row kRows[] = {
      {"Backtick", "console", "Konsole"},
      {"F1", "split screen: switch keyboard player", "Splitscreen: Tastatur zwischen Spielern wechseln"},
      {"F2", "direct mouse / stick mode", "Maus direkt / Stick-Modus"},
      {"F3", "performance overlay", "Leistungsanzeige"},
      {"F7", "achievements", "Erfolge"},
      {"F12", "mark a bug spot", "Fehlerstelle markieren"},
  };
  for (const Row& row : kRows) {
    if (row.key == keyName) return UiPair(row.german, row.english);
  }
  return nullptr;
}

bool IsAcceptedHotkeyName(std::string_view keyName) {
  if (keyName.size() == 1) return true;
  // Reads the first two characters, so the name must not be empty; PollKeyCapture passes on no
  // empty name.
  if (keyName.size() <= 3 && keyName[0] == 'F' && keyName[1] >= '0' && keyName[1] <= '9') return true;
  // "Numpad" has six characters, so exactly one may follow: "Numpad7" passes, "NumpadAdd" does
  // not.
  if (keyName.size() == 7 && keyName.starts_with("Numpad")) return true;
  for (std::string_view named : kNamedHotkeys) {
    if (named == keyName) return true;
  }
  return false;
}

// Must be called inside an open table of three columns. `current` is for display; edits go through
// `name`.
void CaptureKeyBinding(App& app, std::string_view name, const char* label, const std::string& current, bool isHotkey) {
  const std::string rowId = std::string(isHotkey ? kHotkeyPrefix : kButtonPrefix) + std::string(name);
  // Uses both ends of the view, which need not be zero-terminated. The id separates the equal
  // button labels of the rows.
  ImGui::PushID(name.data(), name.data() + name.size());
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  ImGui::TextUnformatted(label);
  ImGui::TableSetColumnIndex(1);
  if (app.captureTarget == rowId) {
    ImGui::TextColored(kColorAmber, "%s",
                       UiPair("Taste drücken... (Esc = abbrechen)", "Press a key... (Esc = cancel)"));
  } else if (current.empty()) {
    ImGui::TextUnformatted(UiPair("(nicht belegt)", "(unbound)"));
  } else {
    ImGui::TextUnformatted(current.c_str());
  }
  ImGui::TableSetColumnIndex(2);
  // Locks the buttons of all rows during a capture, so a second one cannot overwrite its target.
  ImGui::BeginDisabled(!app.captureTarget.empty());
  if (ImGui::Button(UiPair("Ändern", "Change"))) StartCapture(app, rowId, false, isHotkey);
  if (!isHotkey) {
    ImGui::SameLine();
    if (ImGui::Button("+")) StartCapture(app, rowId, true, false);
    // Refers to the "+" button and so must come before the next item.
    ShortDelayTooltip(UiPair("Weitere Taste für dieselbe Aktion", "Another key for the same action"),
                      30.0f * ImGui::GetFontSize());
    ImGui::SameLine();
    if (ImGui::Button("x")) {
      // Stores an empty string rather than removing the member, so the document keeps the button
      // as expressly unbound.
      SetMember(GetOrAddObject(app.inputBindings, "keybinds"), name, MakeStringValue(""));
      app.settingsDirty = true;
    }
  }
  ImGui::EndDisabled();
  ImGui::PopID();
}

void PollKeyCapture(App& app) {
  // The key state covers the whole system, so without this test, typing in another program would
  // be captured. The capture only pauses and goes on when the window is in front again.
  if (app.captureTarget.empty() || Desktop().foregroundWindow() != app.window) return;
  if (!app.captureArmed) {
    // A key still held from before, such as one that pressed the button, would be captured at
    // once. Scanning therefore starts in a frame after one with no table key down.
    if (!AnyNamedKeyDown()) app.captureArmed = true;
    return;
  }
  // Tested before the scan, so Esc always cancels and cannot be bound here. The old binding stays.
  if (IsKeyDown(VK_ESCAPE)) {
    app.captureTarget.clear();
    return;
  }
  std::string keyName = ScanPressedKey(app);
  // A lone modifier waits while it is held, because a main key may follow. Holding Shift and then
  // pressing K stores "Shift+K"; releasing Shift without another key stores Shift's own name.
  if (keyName.empty() && app.captureLastKey != 0) {
    if (IsKeyDown(static_cast<uint32_t>(app.captureLastKey))) return;
    keyName = NameOfKey(static_cast<uint32_t>(app.captureLastKey));
  }
  if (!keyName.empty()) CompleteCapture(app, keyName);
}

void DrawGameLanguageSelector(App& app) {
  const JsonValue* member = FindMember(app.inputBindings, "language");
  // An unknown or missing code shows the first language without writing it; the document changes
  // when the user picks an entry.
  int shown = 0;
  for (int i = 0; i < 3; ++i) {
    if (member != nullptr && member->type == JsonType::String && member->stringValue == kGameLanguages[i].code) {
      shown = i;
    }
  }
  const char* labels[] = {kGameLanguages[0].label, kGameLanguages[1].label, kGameLanguages[2].label};
  ImGui::SetNextItemWidth(14.0f * ImGui::GetFontSize());
  if (ImGui::Combo(UiText(64), &shown, labels, 3)) {
    SetMember(app.inputBindings, "language", MakeStringValue(kGameLanguages[shown].code));
    app.settingsDirty = true;
  }
}

void DrawKeyBindingEditor(App& app) {
  DrawStickSensitivity(app);
  // Must run once per frame while this page is shown, or a started capture would not advance.
  PollKeyCapture(app);
  DrawHotkeyTable(app);
  WrappedDimmedText(
      UiPair("Fest: F1 Splitscreen-Tastatur, F2 Maus direkt/Stick, F3 Leistungsanzeige, F12 "
             "Fehlerstelle markieren.",
             "Fixed: F1 split-screen keyboard, F2 direct mouse/stick, F3 performance overlay, F12 mark a "
             "bug spot."));
  DrawButtonTable(app);
  if (!app.captureMessage.empty()) WrappedText(kColorAmber, app.captureMessage.c_str());
}
