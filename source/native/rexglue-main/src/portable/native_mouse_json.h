#pragma once

#include <string>
#include <string_view>

#include "formats/native_mouse.h"

// native-mouse.json as the main module reads and writes it (portable).

// Fills `settings` from the text when it is usable: an object with the number
// "radians_per_count" (1e-5 .. 0.05) and the boolean "invert_y"; the turret values
// default to radians_per_count / 0.002 (clamped to 0.01 .. 10) and invert_y, and when
// present must be numbers within 0.01 .. 10 (and a boolean). False changes nothing.
bool ReadNativeMouseJson(std::string_view text, NativeMouseSettings& settings);
// The text with the five values set and every other key kept (indented by 2, keys in
// sorted order, a final line feed); empty when a value is out of range or the text is
// not a JSON object.
std::string WriteNativeMouseJson(std::string_view text, const NativeMouseSettings& settings);
