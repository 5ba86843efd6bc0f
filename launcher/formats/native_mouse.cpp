/*
 * Copies the mouse settings between a JSON root object and a plain struct. Reading overwrites a
 * field only when its member exists with the right type, so the caller's previous values serve as
 * defaults. Writing limits the numbers to their ranges and leaves other members of an object root
 * alone.
 */
#include "native_mouse.h"

#include <string_view>

namespace {

// FindMember also returns null for a root that is not an object, so such a root changes nothing.
void TakeNumber(const JsonValue& root, std::string_view key, double& field) {
  const JsonValue* member = FindMember(root, key);
  if (member && member->type == JsonType::Number) field = member->numberValue;
}

void TakeBool(const JsonValue& root, std::string_view key, bool& field) {
  const JsonValue* member = FindMember(root, key);
  if (member && member->type == JsonType::Bool) field = member->boolValue;
}

double Clamped(double value, double low, double high) {
  if (value > high) return high;
  if (value < low) return low;
  return value;
}

}  // namespace

void ReadNativeMouseMembers(const JsonValue& root, NativeMouseSettings& settings) {
  TakeNumber(root, "radians_per_count", settings.radians_per_count);
  TakeBool(root, "invert_y", settings.invert_y);
  TakeNumber(root, "turret_horizontal", settings.turret_horizontal);
  TakeNumber(root, "turret_vertical", settings.turret_vertical);
  TakeBool(root, "turret_invert_y", settings.turret_invert_y);
}

void WriteNativeMouseMembers(JsonValue& root, const NativeMouseSettings& settings) {
  if (root.type != JsonType::Object) {
    // Resets the whole value first, so nothing of the former type remains beside the new members.
    root = JsonValue{};
    root.type = JsonType::Object;
  }
  SetMember(root, "invert_y", MakeBoolValue(settings.invert_y));
  // Clamping happens only on the way out: 0.2 is stored as 0.05, while the struct keeps 0.2.
  SetMember(root, "radians_per_count", MakeNumberValue(Clamped(settings.radians_per_count, 1e-5, 0.05)));
  SetMember(root, "turret_horizontal", MakeNumberValue(Clamped(settings.turret_horizontal, 0.01, 10.0)));
  SetMember(root, "turret_invert_y", MakeBoolValue(settings.turret_invert_y));
  SetMember(root, "turret_vertical", MakeNumberValue(Clamped(settings.turret_vertical, 0.01, 10.0)));
}
