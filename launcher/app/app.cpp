#include "app.h"

#include <string_view>

#include "../shell/coop_server.h"
#include "../shell/game_files.h"
#include "../shell/input_bindings_file.h"
#include "../shell/native_mouse_file.h"
#include "../shell/partner_files.h"
#include "../shell/path_limits.h"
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

// The bytes of a settings file for a check of its contents; none when the file is
// missing, empty, or cannot be read (another program holds it: it is left alone).
std::string FileBytes(const std::wstring& path) {
  std::string text;
  ReadTextFile(path, text);
  return text;
}

// A profile-string file that holds bytes but not the section its reader looks in, or
// was cut off in its last line.
bool IsDamagedPartnerFile(const std::wstring& path, std::wstring_view section) {
  // The profile functions read no file of a longer path: what it holds is not known.
  if (!ProfileFilePath(path)) return false;
  const std::string bytes = FileBytes(path);
  return !bytes.empty() && (!HoldsProfileSection(path, section) || EndsInCutProfileLine(bytes));
}

bool NamesProfile(const std::vector<PlayerProfile>& profiles, const std::string& id) {
  return FindProfile(profiles, id) != nullptr;
}

void AppendName(std::string& names, std::string_view name) {
  if (!names.empty()) names += ", ";
  names += name;
}

void AppendLine(std::string& text, const std::string& line) {
  if (line.empty()) return;
  if (!text.empty()) text += '\n';
  text += line;
}

}  // namespace

App::App(FolderLayout layout) : folders(std::move(layout)) {}

App::~App() = default;

void App::LoadSettings() {
  CreateDirectoryW(folders.config.c_str(), nullptr);
  keptDamagedFiles.clear();
  damagedFilesNotKept.clear();
  saveError.clear();
  profileNotStored = false;

  const std::wstring launcherPath = ConfigFilePath(folders, L"launcher.ini");
  LoadLauncherIni(settings, launcherPath);
  if (IsDamagedLauncherIni(FileBytes(launcherPath))) KeepDamagedSettingsFile(L"launcher.ini");
  SetUiLanguage(settings.language == "en" ? 1 : 0);

  LoadProfiles();
  if (!profiles.empty() && !NamesProfile(profiles, settings.slot1)) settings.slot1 = profiles.front().id;
  if (settings.slot2 == settings.slot1 || !NamesProfile(profiles, settings.slot2)) settings.slot2.clear();

  const std::wstring qolPath = ConfigFilePath(folders, L"quality-of-life.ini");
  qolLoaded = LoadQolFile(qolLines, qolPath);
  if (qolLoaded && IsDamagedQolText(FileBytes(qolPath))) {
    if (KeepDamagedSettingsFile(L"quality-of-life.ini")) {
      // With its bytes kept, what is written back holds only lines a reader can use.
      KeepValidQolLines(qolLines);
    } else {
      // A damaged file that could not be kept aside is left as it is, its switches unshown.
      qolLoaded = false;
      qolLines.clear();
    }
  }
  const std::wstring mousePath = ConfigFilePath(folders, L"native-mouse.json");
  if (!LoadNativeMouseJson(nativeMouse, mousePath) && !FileBytes(mousePath).empty()) {
    KeepDamagedSettingsFile(L"native-mouse.json");
  }
  const std::wstring equipmentPath = ConfigFilePath(folders, L"partner-equipment.ini");
  LoadPartnerEquipment(partnerEquipment, equipmentPath);
  if (IsDamagedPartnerFile(equipmentPath, L"equipment")) KeepDamagedSettingsFile(L"partner-equipment.ini");
  const std::wstring activePath = ConfigFilePath(folders, L"partner-active.ini");
  LoadPartnerActiveState(partnerActive, activePath);
  if (IsDamagedPartnerFile(activePath, L"state")) KeepDamagedSettingsFile(L"partner-active.ini");
  // A document that cannot be used is never written, so it stays as the user left it;
  // its bytes are kept aside all the same, and the Controls page says why it is unused.
  const std::wstring bindingsPath = ConfigFilePath(folders, L"input-bindings.json");
  bindingsLoaded = LoadInputBindings(inputBindings, bindingsPath);
  bindingsUnreadable = !bindingsLoaded && !FileIsMissing(bindingsPath);
  if (!bindingsLoaded && !FileBytes(bindingsPath).empty()) KeepDamagedSettingsFile(L"input-bindings.json");
  ReportStartUpFiles();

  SetEditBuffer(isoPathInput, WideToUtf8(settings.iso));
  SetEditBuffer(joinAddressInput, settings.join_ip);

  localAddresses = ListLocalIpv4Addresses();
  if (settings.host_ip.empty() && !localAddresses.empty()) settings.host_ip = localAddresses.front();

  gameInstalled = IsGameInstalled(folders.disc, folders.hd);
  if (gameInstalled) iconsReady = EnsurePreviewIcons(folders);
}

void App::LoadProfiles() {
  const std::wstring path = ConfigFilePath(folders, L"profiles.ini");
  std::string text;
  const bool readable = ReadTextFile(path, text);
  if (readable) profiles = ParseProfilesText(text);
  // A file that cannot be read, or whose unreadable lines could not be kept aside, stays
  // as it is; the list then lives in memory only.
  keepProfilesFile = (!readable && !FileIsMissing(path)) ||
                     (HoldsDamagedProfileLines(text) && !KeepDamagedSettingsFile(L"profiles.ini"));
  if (!profiles.empty()) return;
  // An empty file holds no profile, like a missing one.
  if (!keepProfilesFile) {
    if (const PlayerProfile* created = CreateProfile(profiles, "Player 1")) {
      settings.slot1 = created->id;
      if (SaveProfilesIni(profiles, path)) return;
      AppendName(saveError, "profiles.ini");
    }
    profiles.clear();
  }
  // The game's saves follow the XUID: one that cannot be stored is the same at every
  // start of this installation for this user.
  profileNotStored = true;
  if (const PlayerProfile* created = CreateProfile(profiles, "Player 1", InstallationProfileSource(folders.root))) {
    settings.slot1 = created->id;
  }
}

void App::ReportStartUpFiles() {
  std::string status = LongRootNote(folders);
  if (!keptDamagedFiles.empty()) {
    AppendLine(status, std::string(UiPair("Beschädigte Einstellungsdatei aufbewahrt", "Damaged settings file kept")) +
                           ": " + keptDamagedFiles);
  }
  if (!damagedFilesNotKept.empty()) {
    AppendLine(status, std::string(UiPair("Beschädigte Einstellungsdatei konnte nicht aufbewahrt werden",
                                          "Damaged settings file could not be kept")) +
                           ": " + damagedFilesNotKept);
  }
  if (profileNotStored) {
    AppendLine(status, UiPair("Das Profil kann nicht gespeichert werden (profiles.ini); es bleibt bei jedem Start "
                              "dieser Installation dasselbe.",
                              "The profile cannot be saved (profiles.ini); it stays the same at every start of this "
                              "installation."));
  }
  if (!status.empty()) playStatus = status;
}

bool App::KeepDamagedSettingsFile(std::wstring_view fileName) {
  std::wstring copy;
  switch (KeepDamagedFile(ConfigFilePath(folders, fileName), copy)) {
    case KeptCopy::Made:
      AppendName(keptDamagedFiles, WideToUtf8(copy.substr(folders.config.size() + 1)));
      return true;
    case KeptCopy::AlreadyKept:
      return true;
    case KeptCopy::Failed:
      break;
  }
  AppendName(damagedFilesNotKept, WideToUtf8(fileName));
  return false;
}

std::string App::SaveErrorLine() const {
  if (saveError.empty()) return {};
  return std::string(UiPair("Nicht gespeichert: ", "Not saved: ")) + saveError;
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

std::string LongRootNote(const FolderLayout& folders) {
  if (folders.root.size() <= kLongestRootForCalls) return {};
  return std::string(
             UiPair("Der Pfad des Installationsordners ist zu lang (", "The installation folder's path is too long (")) +
         std::to_string(folders.root.size()) + UiPair(" Zeichen, höchstens ", " characters, at most ") +
         std::to_string(kLongestRootForCalls) +
         UiPair("): Spielstart, Koop-Server und Partner-Einstellungen brauchen Windows-Aufrufe, die Pfade bis ",
                "): the game start, the co-op server and the partner settings need Windows calls that take paths of "
                "up to ") +
         std::to_string(kLongestCallPath) +
         UiPair(" Zeichen nehmen. Bitte in einen Ordner mit kürzerem Pfad verschieben.",
                " characters. Please move it to a folder with a shorter path.");
}
