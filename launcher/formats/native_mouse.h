#pragma once

#include "json_document.h"

// The launcher's default mouse sensitivity in radians per count, the base its slider
// counts in.
inline constexpr double kDefaultRadiansPerCount = 0.0012418426900000002;

// Sensitivity and inversion of the native mouse aim and of mouse-steered mounted guns,
// kept in native-mouse.json.
struct NativeMouseSettings {
  double radians_per_count = kDefaultRadiansPerCount;  // 1e-5 .. 0.05 in the file
  bool invert_y = false;
  double turret_horizontal = 1.625548755750484;  // 0.01 .. 10 in the file
  double turret_vertical = 2.187761623949553;    // 0.01 .. 10 in the file
  bool turret_invert_y = false;
};

// Takes each of the five members of the root object that has the right type; values
// are not range-checked.
void ReadNativeMouseMembers(const JsonValue& root, NativeMouseSettings& settings);
// Sets the five members of `root` (clamped to the file's ranges) where they stand, or
// appends them; a root that is not an object becomes an empty object first.
void WriteNativeMouseMembers(JsonValue& root, const NativeMouseSettings& settings);
