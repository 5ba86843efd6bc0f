/*
 * Reads and writes the mouse settings as JSON, with IsValid as the one range check for both
 * directions. Reading fills a local copy, derives the turret values from the main ones and lets
 * keys that are present replace them. Writing starts from the parsed old text, so keys it does not
 * set survive.
 */
#include "portable/native_mouse_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace {

using Json = nlohmann::json;

constexpr double kBaseRadiansPerCount = 0.002;

bool Within(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

bool IsValid(const NativeMouseSettings& settings) {
  return Within(settings.radians_per_count, 1e-5, 0.05) && Within(settings.turret_horizontal, 0.01, 10.0) &&
         Within(settings.turret_vertical, 0.01, 10.0);
}

// The number at `key`, or the default when absent; false when present but no number.
bool TakeNumber(const Json& root, const char* key, double& value) {
  const auto found = root.find(key);
  if (found == root.end()) return true;
  if (!found->is_number()) return false;
  value = found->get<double>();
  return true;
}

}  // namespace

bool ReadNativeMouseJson(std::string_view text, NativeMouseSettings& settings) {
  // With false as the last argument a syntax error gives a discarded value instead of an
  // exception; that is no object either, so the next check covers both cases.
  const Json root = Json::parse(text, nullptr, false);
  if (!root.is_object()) return false;
  const auto radians = root.find("radians_per_count");
  const auto invert = root.find("invert_y");
  if (radians == root.end() || !radians->is_number() || invert == root.end() || !invert->is_boolean()) return false;
  NativeMouseSettings read;
  read.radians_per_count = radians->get<double>();
  read.invert_y = invert->get<bool>();
  // 0.004 gives 2.0. The ends need the clamp to pass IsValid: 1e-5 would give 0.005 and 0.05 would
  // give 25.
  const double derived = std::clamp(read.radians_per_count / kBaseRadiansPerCount, 0.01, 10.0);
  read.turret_horizontal = derived;
  read.turret_vertical = derived;
  read.turret_invert_y = read.invert_y;
  // TakeNumber leaves its target alone when the key is absent, so the derived values must be in
  // place before.
  if (!TakeNumber(root, "turret_horizontal", read.turret_horizontal) ||
      !TakeNumber(root, "turret_vertical", read.turret_vertical)) {
    return false;
  }
  if (const auto turret_invert = root.find("turret_invert_y"); turret_invert != root.end()) {
    if (!turret_invert->is_boolean()) return false;
    read.turret_invert_y = turret_invert->get<bool>();
  }
  if (!IsValid(read)) return false;
  // Assigned only after the last check, so a failed read leaves the caller's settings as they
  // were.
  settings = read;
  return true;
}

std::string WriteNativeMouseJson(std::string_view text, const NativeMouseSettings& settings) {
  if (!IsValid(settings)) return {};
  Json root = Json::parse(text, nullptr, false);
  if (!root.is_object()) return {};
  root["radians_per_count"] = settings.radians_per_count;
  root["invert_y"] = settings.invert_y;
  root["turret_horizontal"] = settings.turret_horizontal;
  root["turret_vertical"] = settings.turret_vertical;
  root["turret_invert_y"] = settings.turret_invert_y;
  return root.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}
