#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "../shell/game_files.h"

struct App;

// State of the first-time setup: checking a disc image and installing from it.
enum class SetupState : int {
  Idle = 0,
  Checking = 1,
  CheckPassed = 2,
  CheckFailed = 3,
  Installing = 4,
  Installed = 5,
  InstallFailed = 6,
};

// Worker bodies; App::StartCheck and App::StartInstall run them on `App::worker`.
// `stepReturned` runs right after the listing and after the version check return.
void CheckThreadMain(App& app, std::wstring imagePath, const std::function<void()>& stepReturned = {});
void InstallThreadMain(App& app, std::wstring imagePath);
// Publishes the install's progress; false asks the extraction to stop.
bool ReportInstallProgress(App& app, uint64_t done, uint64_t total, const std::wstring& name);

// Bytes in units of 2^30 as "%.1f GB".
std::string FormatGigabytes(uint64_t bytes);
