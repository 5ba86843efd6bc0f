#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The hotkey names of input-bindings.json, read by plain text search. Portable.

// The string value of `"name"` inside the object that follows `"hotkeys"`; empty when
// anything is missing. Every search stays inside that object's braces.
std::string ExtractHotkeyValue(std::string_view text, std::string_view name);
// ASCII letters upper-cased; other bytes as they are.
std::string UpperAscii(std::string_view text);
// The Windows virtual-key code of an upper-case key name ("F9", "A", "NUMPAD3",
// "PAGEUP"...); 0 when unknown.
uint32_t ParseKeyName(std::string_view name);
