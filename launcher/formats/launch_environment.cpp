/*
 * Splits an environment block into entries and builds a new block from a filtered set of them plus
 * the launcher's own variables. Both sources pass through one sorted map, which removes duplicate
 * names and yields the required order.
 */
#include "launch_environment.h"

#include <algorithm>

namespace {

bool IsHandedOn(std::wstring_view name) {
  if (name.starts_with(L"QZ7_")) {
    // The prefix blocks a name by default; only an exact match in the list lets it through.
    return std::find(PassThroughVariables.begin(), PassThroughVariables.end(), name) !=
           PassThroughVariables.end();
  }
  return !name.starts_with(L"FPSTEST_") && name != L"SDL_AUDIO_DRIVER";
}

}  // namespace

std::vector<std::wstring> SplitEnvironmentBlock(const wchar_t* block) {
  std::vector<std::wstring> entries;
  if (block == nullptr) return entries;
  for (std::wstring_view entry = block; !entry.empty(); entry = block) {
    entries.emplace_back(entry);
    // Steps over the entry and its zero unit. The block must end in an empty entry, which stops
    // the loop.
    block += entry.size() + 1;
  }
  return entries;
}

std::wstring BuildEnvironmentBlock(const std::vector<std::wstring>& inherited, const LauncherEnvironment& launcher) {
  LauncherEnvironment merged;
  for (std::wstring_view entry : inherited) {
    if (entry.size() < 2) continue;
    // From index 1, so the per-drive current folders ("=C:=C:\...") keep their names.
    const size_t equals = entry.find(L'=', 1);
    if (equals == std::wstring_view::npos) continue;
    const std::wstring_view name = entry.substr(0, equals);
    if (!IsHandedOn(name)) continue;
    merged.insert_or_assign(std::wstring(name), std::wstring(entry.substr(equals + 1)));
  }
  // Merged last so that the launcher's value wins over an inherited one.
  for (const auto& [name, value] : launcher) merged.insert_or_assign(name, value);

  std::wstring block;
  for (const auto& [name, value] : merged) {
    block += name;
    block.push_back(L'=');
    block += value;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}
