#include "setup_worker.h"

#include <cstdio>
#include <vector>

#include "../formats/file_names.h"
#include "../shell/disc_image.h"
#include "../shell/game_files.h"
#include "../shell/version_check.h"
#include "app.h"
#include "edit_buffer.h"

void App::StartCheck() {
  if (worker.joinable()) worker.join();
  SetEditBuffer(isoPathInput, TrimPastedPath(isoPathInput));
  cancelRequested = false;
  setupState = SetupState::Checking;
  worker = std::thread([this, path = Utf8ToWide(isoPathInput)] { CheckThreadMain(*this, path); });
}

void App::StartInstall() {
  if (worker.joinable()) worker.join();
  cancelRequested = false;
  progressDone = 0;
  progressTotal = 0;
  setupState = SetupState::Installing;
  settings.iso = Utf8ToWide(isoPathInput);
  SaveLauncherIni(settings, ConfigFilePath(folders, L"launcher.ini"));
  worker = std::thread(InstallThreadMain, std::ref(*this), settings.iso);
}

void CheckThreadMain(App& app, std::wstring imagePath, const std::function<void()>& stepReturned) {
  IsoVolume volume;
  std::wstring error;
  bool stopped = false;
  // A cancelled check has no result: the view offers the check again. Only a step that
  // stopped counts as cancelled: a Cancel after a step returned leaves its result.
  const bool opened = OpenIsoVolume(imagePath, volume, error, &app.cancelRequested, &stopped);
  if (stepReturned) stepReturned();
  if (!opened) {
    std::lock_guard lock(app.setupMutex);
    app.statusText = error;
    app.setupState = stopped ? SetupState::Idle : SetupState::CheckFailed;
    return;
  }
  const VersionCheckResult result = CheckGameVersion(imagePath, volume, &app.cancelRequested);
  if (stepReturned) stepReturned();
  std::lock_guard lock(app.setupMutex);
  app.isoVolume = std::move(volume);
  app.statusText = result.message;
  if (result.supported) {
    app.setupState = SetupState::CheckPassed;
  } else {
    app.setupState = result.cancelled ? SetupState::Idle : SetupState::CheckFailed;
  }
}

namespace {

// The install's message, then a line for each leftover it left in place.
std::wstring WithKeptLeftovers(std::wstring message, const std::vector<std::wstring>& keptLeftovers) {
  for (const std::wstring& path : keptLeftovers) {
    if (!message.empty()) message += L"\n";
    message += L"Datei kann nicht entfernt werden, bleibt liegen: " + path;
  }
  return message;
}

}  // namespace

void InstallThreadMain(App& app, std::wstring imagePath) {
  const InstallProgressCallback progress = [&app](const uint64_t& done, const uint64_t& total,
                                                  const std::wstring& name) {
    return ReportInstallProgress(app, done, total, name);
  };
  std::wstring error;
  std::vector<std::wstring> keptLeftovers;
  const ExtractOutcome outcome = ExtractGameFiles(imagePath, app.isoVolume, app.folders.disc, app.folders.hd,
                                                  SupportedRelease(), progress, error, &keptLeftovers);
  std::lock_guard lock(app.setupMutex);
  // A failed run may have removed files of an installed game: the state follows the folders.
  const std::wstring problem = InstalledStateProblem(app.folders.disc, app.folders.hd);
  const bool installed = problem.empty();
  app.gameInstalled = installed;
  // Every end but a complete one says what is wrong; any end names what was left in place.
  app.statusText = WithKeptLeftovers(outcome == ExtractOutcome::Extracted ? problem : error, keptLeftovers);
  if (outcome == ExtractOutcome::Extracted && installed) {
    app.setupState = SetupState::Installed;
  } else {
    // An image whose executables are not the release's fails as its check would.
    app.setupState = outcome == ExtractOutcome::OtherRelease ? SetupState::CheckFailed : SetupState::InstallFailed;
  }
}

bool ReportInstallProgress(App& app, uint64_t done, uint64_t total, const std::wstring& name) {
  app.progressDone = done;
  app.progressTotal = total;
  {
    std::lock_guard lock(app.setupMutex);
    app.currentFile = name;
  }
  return !app.cancelRequested;
}

std::string FormatGigabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1073741824.0);
  return text;
}
