/*
 * Holds the fixed name tables for keys and hotkeys and checks what may enter a bindings document.
 * The tables are plain data in a fixed order. Parsing is left to the JSON reader, with one further
 * demand on the root's type.
 */
#include "input_bindings.h"

#include <algorithm>

// The size is part of the type: an entry added here needs the count raised here and in the header.
// Codes ascend with gaps, for example from 123 to 144, so a code is not an index.
const std::array<KeyName, 97> KeyNameTable = {{
    {1, "LMB"}, {2, "RMB"}, {4, "MMB"}, {8, "Backspace"}, {9, "Tab"}, {13, "Return"},
    {16, "Shift"}, {17, "Ctrl"}, {18, "Alt"}, {19, "Pause"}, {20, "CapsLock"}, {32, "Space"},
    {33, "PageUp"}, {34, "PageDown"}, {35, "End"}, {36, "Home"}, {37, "Left"}, {38, "Up"},
    {39, "Right"}, {40, "Down"}, {45, "Insert"}, {46, "Delete"}, {48, "0"}, {49, "1"}, {50, "2"},
    {51, "3"}, {52, "4"}, {53, "5"}, {54, "6"}, {55, "7"}, {56, "8"}, {57, "9"}, {65, "A"},
    {66, "B"}, {67, "C"}, {68, "D"}, {69, "E"}, {70, "F"}, {71, "G"}, {72, "H"}, {73, "I"},
    {74, "J"}, {75, "K"}, {76, "L"}, {77, "M"}, {78, "N"}, {79, "O"}, {80, "P"}, {81, "Q"},
    {82, "R"}, {83, "S"}, {84, "T"}, {85, "U"}, {86, "V"}, {87, "W"}, {88, "X"}, {89, "Y"},
    {90, "Z"}, {96, "Numpad0"}, {97, "Numpad1"}, {98, "Numpad2"}, {99, "Numpad3"},
    {100, "Numpad4"}, {101, "Numpad5"}, {102, "Numpad6"}, {103, "Numpad7"}, {104, "Numpad8"},
    {105, "Numpad9"}, {106, "NumpadStar"}, {107, "NumpadPlus"}, {109, "NumpadMinus"},
    {111, "NumpadSlash"}, {112, "F1"}, {113, "F2"}, {114, "F3"}, {115, "F4"}, {116, "F5"},
    {117, "F6"}, {118, "F7"}, {119, "F8"}, {120, "F9"}, {121, "F10"}, {122, "F11"}, {123, "F12"},
    {144, "NumLock"}, {145, "ScrollLock"}, {186, "Semicolon"}, {187, "Plus"}, {188, "Comma"},
    {189, "Minus"}, {190, "Period"}, {191, "Slash"}, {192, "Backtick"}, {219, "LBracket"},
    {220, "Backslash"}, {221, "RBracket"}, {222, "Quote"},
}};

// Each default key is spelled as in KeyNameTable.
const std::array<HotkeyAction, 3> HotkeyActionTable = {{
    {"port_menu", "Port menu in game", "Port-Menü im Spiel", "F4"},
    {"bravo_mode", "Bravo mode on/off", "Bravo-Modus an/aus", "F9"},
    {"partner_gear", "Custom partner gear on/off", "Eigene Partner-Ausrüstung an/aus", "F6"},
}};

// Compares whole names byte for byte, so "a" is found and "A" is not.
bool IsBindableButton(std::string_view name) {
  return std::find(BindableButtonNames.begin(), BindableButtonNames.end(), name) != BindableButtonNames.end();
}

bool ParseInputBindings(std::string_view text, InputBindings& bindings) {
  // A text such as "[1]" parses but still gives false, and bindings then holds that array.
  return ParseJson(text, bindings) && bindings.type == JsonType::Object;
}
