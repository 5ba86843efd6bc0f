#include "app.h"

#include <string_view>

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

bool NamesProfile(const std::vector<PlayerProfile>& profiles, const std::string& id) {
  return FindProfile(profiles, id) != nullptr;
}

void NoteFailure(std::string& failures, std::string_view fileName) {
  if (!failures.empty()) failures += ", ";
  failures += fileName;
}

}  // namespace

App::App(FolderLayout layout) : folders(std::move(layout)) {}

App::~App() = default;

void App::LoadSettings() {
  CreateDirectoryW(folders.config.c_str(), nullptr);

  LoadLauncherIni(settings, ConfigFilePath(folders, L"launcher.ini"));
  SetUiLanguage(settings.language == "en" ? 1 : 0);

  const std::wstring profilesPath = ConfigFilePath(folders, L"profiles.ini");
  const bool profilesMissing = FileIsMissing(profilesPath);
  LoadProfilesIni(profiles, profilesPath);
  if (profiles.empty()) {
    // A file that is there but unreadable or without a valid line is the user's data:
    // the fresh list lives in memory only and the file stays untouched.
    keepProfilesFile = !profilesMissing;
    if (const PlayerProfile* created = CreateProfile(profiles, "Player 1")) {
      settings.slot1 = created->id;
      if (profilesMissing) SaveProfilesIni(profiles, profilesPath);
    }
  }

  if (!profiles.empty() && !NamesProfile(profiles, settings.slot1)) settings.slot1 = profiles.front().id;
  if (settings.slot2 == settings.slot1 || !NamesProfile(profiles, settings.slot2)) settings.slot2.clear();

  qolLoaded = LoadQolFile(qolLines, ConfigFilePath(folders, L"quality-of-life.ini"));
  LoadNativeMouseJson(nativeMouse, ConfigFilePath(folders, L"native-mouse.json"));
  LoadPartnerEquipment(partnerEquipment, ConfigFilePath(folders, L"partner-equipment.ini"));
  LoadPartnerActiveState(partnerActive, ConfigFilePath(folders, L"partner-active.ini"));
  bindingsLoaded = LoadInputBindings(inputBindings, ConfigFilePath(folders, L"input-bindings.json"));

  SetEditBuffer(isoPathInput, WideToUtf8(settings.iso));
  SetEditBuffer(joinAddressInput, settings.join_ip);

  localAddresses = ListLocalIpv4Addresses();
  if (settings.host_ip.empty() && !localAddresses.empty()) settings.host_ip = localAddresses.front();

  gameInstalled = IsGameInstalled(folders.disc, folders.hd);
  if (gameInstalled) iconsReady = EnsurePreviewIcons(folders);
}

bool App::SaveAllSettings() {
  settings.iso = Utf8ToWide(isoPathInput);
  settings.join_ip = joinAddressInput;

  std::string failures;
  if (!SaveLauncherIni(settings, ConfigFilePath(folders, L"launcher.ini"))) NoteFailure(failures, "launcher.ini");
  if (!keepProfilesFile && !SaveProfilesIni(profiles, ConfigFilePath(folders, L"profiles.ini"))) {
    NoteFailure(failures, "profiles.ini");
  }
  if (qolLoaded) {
    SetQolBool(qolLines, "bildrate_60", settings.fps60);
    if (!SaveQolFile(qolLines, ConfigFilePath(folders, L"quality-of-life.ini"))) {
      NoteFailure(failures, "quality-of-life.ini");
    }
  }
  if (!SaveNativeMouseJson(nativeMouse, ConfigFilePath(folders, L"native-mouse.json"))) {
    NoteFailure(failures, "native-mouse.json");
  }
  if (bindingsLoaded && !SaveInputBindings(inputBindings, ConfigFilePath(folders, L"input-bindings.json"))) {
    NoteFailure(failures, "input-bindings.json");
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
