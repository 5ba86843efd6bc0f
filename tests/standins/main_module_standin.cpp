// Stand-in of the main game module for the host's tests (never in the distribution):
// the module exports the runtime loads it by, and the two overlay exports answering
// from a state file the test writes. The file is QZ7_STANDIN_MAIN_STATE, or
// "main-module-state.txt" beside the DLL; its lines are key=value with the keys
// visible, bravo, partner_gear (numbers), bravo_key, gear_key (names) and refuse (1:
// every toggle answers 0xFFFFFFFF). Each toggle appends "kind=<k> result=<r>" to the
// state file's path with ".toggles" appended, and a granted one flips its key in the
// state file.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace {

struct OverlayState {
  uint32_t visible;
  uint32_t bravo;
  uint32_t partner_gear;
  char bravo_key[24];
  char gear_key[24];
};
static_assert(sizeof(OverlayState) == 60);

using StateLines = std::map<std::string, std::string>;

std::mutex state_mutex;

std::wstring StatePath() {
  wchar_t value[1024] = {};
  const DWORD length = GetEnvironmentVariableW(L"QZ7_STANDIN_MAIN_STATE", value, 1024);
  if (length > 0 && length < 1024) return value;
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&StatePath), &self);
  wchar_t path[MAX_PATH] = {};
  const std::wstring module(path, GetModuleFileNameW(self, path, MAX_PATH));
  return module.substr(0, module.find_last_of(L'\\') + 1) + L"main-module-state.txt";
}

StateLines ReadState(const std::wstring& path) {
  StateLines lines;
  std::ifstream in{std::filesystem::path(path)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t equals = line.find('=');
    if (equals != std::string::npos) lines[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return lines;
}

void WriteState(const std::wstring& path, const StateLines& lines) {
  std::ostringstream text;
  for (const auto& [key, value] : lines) text << key << '=' << value << '\n';
  std::ofstream(std::filesystem::path(path), std::ios::trunc | std::ios::binary) << text.str();
}

uint32_t Number(const StateLines& lines, const std::string& key) {
  const auto found = lines.find(key);
  return found == lines.end() ? 0 : static_cast<uint32_t>(std::strtoul(found->second.c_str(), nullptr, 10));
}

void CopyName(char (&field)[24], const StateLines& lines, const std::string& key) {
  const auto found = lines.find(key);
  if (found != lines.end()) std::snprintf(field, sizeof(field), "%s", found->second.c_str());
}

}  // namespace

extern "C" __declspec(dllexport) void QZ7_GetOverlayState(OverlayState* state) {
  if (state == nullptr) return;
  std::lock_guard lock(state_mutex);
  const StateLines lines = ReadState(StatePath());
  state->visible = Number(lines, "visible");
  state->bravo = Number(lines, "bravo");
  state->partner_gear = Number(lines, "partner_gear");
  CopyName(state->bravo_key, lines, "bravo_key");
  CopyName(state->gear_key, lines, "gear_key");
  // A name of 24 characters without terminator, as a faulty module could leave it.
  if (Number(lines, "unterminated") != 0) {
    for (char& c : state->gear_key) c = 'K';
  }
}

namespace {

[[maybe_unused]] uint32_t Toggle(int32_t kind) {
  std::lock_guard lock(state_mutex);
  const std::wstring path = StatePath();
  StateLines lines = ReadState(path);
  const char* key = kind == 1 ? "bravo" : kind == 2 ? "partner_gear" : nullptr;
  uint32_t result = 0xFFFFFFFF;
  if (key != nullptr && Number(lines, "refuse") == 0) {
    result = Number(lines, key) != 0 ? 0 : 1;
    lines[key] = std::to_string(result);
    WriteState(path, lines);
  }
  std::ofstream(std::filesystem::path(path + L".toggles"), std::ios::app | std::ios::binary) << "kind=" << kind << " result=" << result
                                                                          << '\n';
  return result;
}

}  // namespace

#ifndef QZ7_STANDIN_WITHOUT_TOGGLE
extern "C" __declspec(dllexport) uint32_t QZ7_ToggleFeature(int32_t kind) { return Toggle(kind); }
#endif
