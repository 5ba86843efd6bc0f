#include "app.h"

#include <string_view>

#include "../formats/settings_text.h"
#include "../shell/coop_server.h"
#include "../shell/game_files.h"
#include "../shell/input_bindings_file.h"
#include "../shell/native_mouse_file.h"
#include "../shell/partner_files.h"
#include "../shell/preview_icons.h"
#include "../shell/profiles_file.h"
#include "../shell/qol_file.h"
#include "text/ui_text.h"
#include "edit_buffer.h"

namespace {

bool FileIsMissing(const std::wstring& path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// A settings file that can be read and holds bytes; a missing or empty file holds no
// setting, and one that cannot be read (another program holds it) is left alone.
bool HoldsReadableBytes(const std::wstring& path) {
  std::string text;
  return ReadTextFile(path, text) && !text.empty();
}

// A profile-string file that holds bytes but not its section.
bool LacksSection(const std::wstring& path, std::string_view section) {
  std::string text;
  if (!ReadTextFile(path, text) || text.empty()) return false;
  return AsciiLower(text).find("[" + std::string(section) + "]") == std::string::npos;
}

bool NamesProfile(const std::vector<PlayerProfile>& profiles, const std::string& id) {
  return FindProfile(profiles, id) != nullptr;
}

void AppendName(std::string& names, std::string_view name) {
  if (!names.empty()) names += ", ";
  names += name;
}

}  // namespace

App::App(FolderLayout layout) : folders(std::move(layout)) {}

App::~App() = default;

void App::LoadSettings() {
  CreateDirectoryW(folders.config.c_str(), nullptr);

  LoadLauncherIni(settings, ConfigFilePath(folders, L"launcher.ini"));
  SetUiLanguage(settings.language == "en" ? 1 : 0);
  keptDamagedFiles.clear();

  const std::wstring profilesPath = ConfigFilePath(folders, L"profiles.ini");
  LoadProfilesIni(profiles, profilesPath);
  if (profiles.empty()) {
    // An empty file holds no profile, like a missing one. One without a valid line is
    // kept aside first; one that cannot be read or kept stays untouched, and the fresh
    // list then lives in memory only.
    std::string text;
    const bool unreadable = !ReadTextFile(profilesPath, text) && !FileIsMissing(profilesPath);
    keepProfilesFile = unreadable || (!text.empty() && !KeepDamagedSettingsFile(L"profiles.ini"));
    if (const PlayerProfile* created = CreateProfile(profiles, "Player 1")) {
      settings.slot1 = created->id;
      if (!keepProfilesFile) SaveProfilesIni(profiles, profilesPath);
    }
  }

  if (!profiles.empty() && !NamesProfile(profiles, settings.slot1)) settings.slot1 = profiles.front().id;
  if (settings.slot2 == settings.slot1 || !NamesProfile(profiles, settings.slot2)) settings.slot2.clear();

  qolLoaded = LoadQolFile(qolLines, ConfigFilePath(folders, L"quality-of-life.ini"));
  const std::wstring mousePath = ConfigFilePath(folders, L"native-mouse.json");
  if (!LoadNativeMouseJson(nativeMouse, mousePath) && HoldsReadableBytes(mousePath)) {
    KeepDamagedSettingsFile(L"native-mouse.json");
  }
  const std::wstring equipmentPath = ConfigFilePath(folders, L"partner-equipment.ini");
  LoadPartnerEquipment(partnerEquipment, equipmentPath);
  if (LacksSection(equipmentPath, "equipment")) KeepDamagedSettingsFile(L"partner-equipment.ini");
  const std::wstring activePath = ConfigFilePath(folders, L"partner-active.ini");
  LoadPartnerActiveState(partnerActive, activePath);
  if (LacksSection(activePath, "state")) KeepDamagedSettingsFile(L"partner-active.ini");
  // A document that cannot be used is never written, so it stays as the user left it.
  bindingsLoaded = LoadInputBindings(inputBindings, ConfigFilePath(folders, L"input-bindings.json"));
  if (!keptDamagedFiles.empty()) {
    playStatus = std::string(UiPair("Beschädigte Einstellungsdatei aufbewahrt", "Damaged settings file kept")) +
                 ": " + keptDamagedFiles;
  }

  SetEditBuffer(isoPathInput, WideToUtf8(settings.iso));
  SetEditBuffer(joinAddressInput, settings.join_ip);

  localAddresses = ListLocalIpv4Addresses();
  if (settings.host_ip.empty() && !localAddresses.empty()) settings.host_ip = localAddresses.front();

  gameInstalled = IsGameInstalled(folders.disc, folders.hd);
  if (gameInstalled) iconsReady = EnsurePreviewIcons(folders);
}

bool App::KeepDamagedSettingsFile(std::wstring_view fileName) {
  const std::wstring kept = KeepDamagedFile(ConfigFilePath(folders, fileName));
  if (kept.empty()) return false;
  AppendName(keptDamagedFiles, WideToUtf8(kept.substr(folders.config.size() + 1)));
  return true;
}

bool App::SaveAllSettings() {
  settings.iso = Utf8ToWide(isoPathInput);
  settings.join_ip = joinAddressInput;

  std::string failures;
  if (!SaveLauncherIni(settings, ConfigFilePath(folders, L"launcher.ini"))) AppendName(failures, "launcher.ini");
  if (!keepProfilesFile && !SaveProfilesIni(profiles, ConfigFilePath(folders, L"profiles.ini"))) {
    AppendName(failures, "profiles.ini");
  }
  if (qolLoaded) {
    SetQolBool(qolLines, "bildrate_60", settings.fps60);
    if (!SaveQolFile(qolLines, ConfigFilePath(folders, L"quality-of-life.ini"))) {
      AppendName(failures, "quality-of-life.ini");
    }
  }
  if (!SaveNativeMouseJson(nativeMouse, ConfigFilePath(folders, L"native-mouse.json"))) {
    AppendName(failures, "native-mouse.json");
  }
  if (bindingsLoaded && !SaveInputBindings(inputBindings, ConfigFilePath(folders, L"input-bindings.json"))) {
    AppendName(failures, "input-bindings.json");
  }

  saveError = failures;
  if (!failures.empty()) {
    savedTimer = 0.0f;
    return false;
  }
  settingsDirty = false;
  savedTimer = 2.5f;
  return true;
}

bool App::CanStartGame() const { return gameInstalled && NamesProfile(profiles, settings.slot1); }

void App::StartGame() {
  SaveAllSettings();
  std::wstring error;
  if (LaunchGame(folders, settings, profiles, gameProcesses, error)) {
    playStatus = UiText(22);
    ShowWindow(window, SW_MINIMIZE);
  } else {
    playStatus = WideToUtf8(error);
  }
}

bool App::CollectEndedGame() {
  if (gameProcesses.gameProcess == nullptr || IsGameRunning(gameProcesses)) return false;
  ReleaseGameProcesses(gameProcesses);
  playStatus = UiText(69);
  // The host's port menu and the main module rewrite these while the game runs.
  if (LoadQolFile(qolLines, ConfigFilePath(folders, L"quality-of-life.ini"))) qolLoaded = true;
  LoadNativeMouseJson(nativeMouse, ConfigFilePath(folders, L"native-mouse.json"));
  LoadPartnerEquipment(partnerEquipment, ConfigFilePath(folders, L"partner-equipment.ini"));
  LoadPartnerActiveState(partnerActive, ConfigFilePath(folders, L"partner-active.ini"));
  return true;
}
