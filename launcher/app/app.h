#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../formats/json_document.h"
#include "../formats/native_mouse.h"
#include "../formats/partner_settings.h"
#include "../formats/profiles_text.h"
#include "../formats/qol_lines.h"
#include "../formats/xdvdfs.h"
#include "../shell/game_launch.h"
#include "../shell/launcher_settings.h"
#include "../shell/settings_files.h"
#include "setup_worker.h"
#include "thumbnail_cache.h"

// The launcher's one central object: every setting it edits, the pages' edit buffers,
// the state shared with the setup worker, the started game's handles and the status
// texts. Built once by LauncherMain; pages work on its members from the UI thread.
struct App {
  explicit App(FolderLayout layout);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Reads every settings file into the members (start-up).
  void LoadSettings();
  // Whether a game can be started: the game data is installed and player slot 1 names
  // an existing profile.
  bool CanStartGame() const;
  // Saves, then starts the game host; minimises the window when it started.
  void StartGame();
  // Writes the settings files; false when any write failed (`saveError` names them).
  bool SaveAllSettings();
  // When the started game host has ended: releases its handles, notes "Game exited."
  // and re-reads the files the game rewrites while it runs. True when it had ended.
  bool CollectEndedGame();

  // Copies a settings file of `config` whose contents could not be used aside
  // (KeepDamagedFile) and notes a new copy's name in `keptDamagedFiles`; false, with the
  // file noted in `damagedFilesNotKept`, when no copy could be made.
  bool KeepDamagedSettingsFile(std::wstring_view fileName);
  // "Not saved: " and `saveError`; empty when the last save wrote everything.
  std::string SaveErrorLine() const;

  // Setup workers: check the image in `isoPathInput`, install from it.
  void StartCheck();
  void StartInstall();

  FolderLayout folders;
  LauncherSettings settings;
  std::vector<PlayerProfile> profiles;
  QolLines qolLines;
  NativeMouseSettings nativeMouse;
  PartnerEquipment partnerEquipment;
  PartnerActiveState partnerActive;
  JsonValue inputBindings;
  std::string captureTarget;
  bool captureAppend = false;
  bool captureArmed = false;
  bool captureHotkey = false;
  int captureLastKey = 0;
  std::string captureMessage;
  ThumbnailCache thumbnails;
  int iconsReady = 0;
  bool qolLoaded = false;
  bool bindingsLoaded = false;
  // input-bindings.json exists but could not be read as a JSON object at start-up.
  bool bindingsUnreadable = false;
  // Written by the install worker, read by the UI every frame.
  std::atomic<bool> gameInstalled = false;
  bool setupRequested = false;
  char isoPathInput[1024] = {};
  std::atomic<SetupState> setupState = SetupState::Idle;
  std::atomic<uint64_t> progressDone = 0;
  std::atomic<uint64_t> progressTotal = 0;
  std::atomic<bool> cancelRequested = false;
  std::mutex setupMutex;
  std::wstring currentFile;
  std::wstring statusText;
  IsoVolume isoVolume;
  std::thread worker;
  GameProcesses gameProcesses;
  std::string playStatus;
  std::vector<std::string> localAddresses;
  char joinAddressInput[64] = {};
  int selectedProfile = -1;
  char newProfileName[32] = {};
  char renameInput[32] = {};
  std::string profileMessage;
  float savedTimer = 0.0f;
  bool settingsDirty = false;
  HWND window = nullptr;
  int requestedTab = -1;
  // Play page: the network co-op role (0 host, 1 join), taken from the saved mode when
  // the page is first drawn and not saved.
  int onlineRole = 0;
  bool onlineRoleTaken = false;
  // profiles.ini could not be read, or holds lines that are no profile and could not be
  // kept aside: saving leaves the file as it is.
  bool keepProfilesFile = false;
  // No profile list could be stored at start-up: the profile in use was drawn from the
  // installation and its user instead of at random.
  bool profileNotStored = false;
  // The copies of damaged settings files made at start-up, comma-separated file names.
  std::string keptDamagedFiles;
  // The damaged settings files no copy could be made of at start-up, comma-separated.
  std::string damagedFilesNotKept;
  // The files the last save could not write (the start-up save of a new profile list,
  // or SaveAllSettings), comma-separated; empty after a save that wrote everything.
  std::string saveError;

 private:
  // profiles.ini into `profiles`; a new profile list when it holds none.
  void LoadProfiles();
  // The status line of the start-up: damaged files kept or not kept, a profile not stored.
  void ReportStartUpFiles();
};

// That the installation root is longer than the calls held to MAX_PATH take for the
// game start, the co-op server and the partner files, in the interface language; empty
// when it fits.
std::string LongRootNote(const FolderLayout& folders);
