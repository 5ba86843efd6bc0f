/*
 * Classifies voice-over paths and names by the tokens they contain. The path functions search a
 * lower-cased copy, and the helpers with LowerPath in their name rely on getting one. Parameter
 * and event names are compared with their case, and one table of event pairs serves both
 * directions.
 */
#include "portable/voice_over_names.h"

#include <array>
#include <utility>

namespace {

constexpr std::string_view kVoRoot = "/sound/vo/";

// Only A-Z changes: tolower is undefined for bytes above 0x7F.
std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool Contains(std::string_view text, std::string_view token) { return text.find(token) != std::string_view::npos; }

int OnoKindOfLowerPath(std::string_view lower) {
  if (!Contains(lower, kVoRoot)) return -1;
  if (!Contains(lower, "_ono_") && !Contains(lower, "/ono/")) return -1;
  // The order decides when several tokens occur: a path with both "melee" and "hit" is 2, one with
  // "wounded" and "pain" is 3.
  if (Contains(lower, "melee")) return 2;
  if (Contains(lower, "wounded")) return 3;
  if (Contains(lower, "pain") || Contains(lower, "hit")) return 1;
  return 0;
}

bool IsMissionLowerPath(std::string_view lower) {
  const size_t root = lower.find(kVoRoot);
  if (root == std::string_view::npos || OnoKindOfLowerPath(lower) >= 0) return false;
  const std::string_view rest = lower.substr(root + kVoRoot.size());
  if (rest.empty() || rest.starts_with("contextual/") || rest.starts_with("systemic/") || rest.starts_with("logic/")) {
    return false;
  }
  // A file directly under the root is no mission line: "br_01/x.wav" passes, "x.wav" does not.
  return Contains(rest, "/");
}

// Matching is exact, so the mixed spellings such as "Os_" and "OS_" matter. Each name stands in
// one pair only, so looking up a counterpart's counterpart returns the first name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kMissionVoPairs{{
    {"Os_04", "OS_04_01"},
    {"Os_05", "OS_05_00"},
    {"OS_03_02", "OS_03_03"},
    {"OS_03_04", "OS_03_05"},
    {"OS_04_00", "OS_04_01_00"},
    {"OS_04_02", "OS_04_03"},
    {"GT_12_05", "GT_12_06"},
    {"OS_06_13", "OS_06_14"},
    {"OS_06_15", "OS_06_16"},
    {"OS_04_00_01", "OS_04_01_00_01"},
    {"BR_04_03_01", "BR_04_03_02"},
    {"GT_06_00_01", "GT_06_00_02"},
    {"DL-D_04_05_01", "DL-D_04_05_02"},
    {"Dl-D_04_07_02", "Dl-D_04_07_01_01"},
    {"Dl-D_04_08_01", "Dl-D_04_08_02"},
    {"Dl-D_04_09_01", "Dl-D_04_09_02"},
    {"Dl_-d_06_01_03_ALPHA", "Dl_-d_06_01_04_BRAVO"},
}};

}  // namespace

int OnoPathKind(std::string_view path) { return OnoKindOfLowerPath(LowerAscii(path)); }

bool IsMissionVoPath(std::string_view path) { return IsMissionLowerPath(LowerAscii(path)); }

std::string_view VoPathRole(std::string_view path) {
  const std::string lower = LowerAscii(path);
  if (Contains(lower, "/alpha/")) return "Alpha";
  if (Contains(lower, "/bravo/")) return "Bravo";
  return "unknown";
}

std::string MissionVoSpeaker(std::string_view path) {
  const std::string lower = LowerAscii(path);
  if (!IsMissionLowerPath(lower)) return {};
  // The search starts behind the root: in "/sound/vo/br_01/alpha/x.wav" it stops at the slash
  // after "br_01", and the speaker is "alpha". Without a second folder the result is empty.
  const size_t folder = lower.find('/', lower.find(kVoRoot) + kVoRoot.size());
  if (folder == std::string::npos) return {};
  const size_t end = lower.find('/', folder + 1);
  if (end == std::string::npos) return {};
  return lower.substr(folder + 1, end - folder - 1);
}

int OnoParameterKind(std::string_view name) {
  // Two of these names and the one below lack the "ONO" prefix, so the prefix test further down
  // would reject them.
  if (name == "General_Hit" || name == "Friendly_Hit" || name == "General_ONO_Hit_Hard") return 1;
  if (name == "General_Need_Help_Wounded") return 3;
  // The shorter prefix, "General_ONO_", already has 12 characters.
  if (name.size() <= 11) return -1;
  if (!name.starts_with("Friendly_ONO_") && !name.starts_with("General_ONO_")) return -1;
  if (Contains(name, "Melee")) return 2;
  if (Contains(name, "Wounded")) return 3;
  if (Contains(name, "Hit")) return 1;
  return 0;
}

std::string_view MissionVoCounterpart(std::string_view name) {
  for (const auto& [first, second] : kMissionVoPairs) {
    if (name == first) return second;
    if (name == second) return first;
  }
  return {};
}
