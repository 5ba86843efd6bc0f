#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include "fixtures/temp_dir.h"
#include "received_record.h"
#include "shell/settings_files.h"

namespace standins {

// A temporary installation whose root holds a blank and a non-ASCII letter, into which
// the stand-in programs built beside the test program are copied.
class StandinInstallation {
 public:
  StandinInstallation();
  // One whose root is `rootLength` units long.
  explicit StandinInstallation(size_t rootLength);

  const FolderLayout& layout() const { return layout_; }

  // bin\qz7_launcher.exe, staying up `lifetimeMs` after it recorded what it received.
  void PlaceGameHost(DWORD lifetimeMs);
  // server\python\python.exe and the script beside it; with a non-zero lifetime it
  // serves on loop-back TCP 42124 for that long.
  void PlaceCoopInterpreter(DWORD lifetimeMs);

  // Waits up to `timeoutMs` for the stand-in's record and reads it.
  bool WaitForHostRecord(ReceivedRecord& record, DWORD timeoutMs = 10000) const;
  bool WaitForServerRecord(ReceivedRecord& record, DWORD timeoutMs = 10000) const;

 private:
  fixtures::TempDir dir_;
  FolderLayout layout_;
};

// The archive-tool stand-in in the system folder (placed by the test run's "tar"
// fixture), told how to act through the environment the launcher passes on.
class ArchiveToolStandin {
 public:
  // `mode`: "write", "fail", "partial" or "hang" (see tar_recorder.cpp).
  explicit ArchiveToolStandin(const wchar_t* mode);
  ~ArchiveToolStandin();
  ArchiveToolStandin(const ArchiveToolStandin&) = delete;
  ArchiveToolStandin& operator=(const ArchiveToolStandin&) = delete;

  // The system folder holds the stand-in.
  static bool IsPlaced();
  static std::wstring SystemFolder();
  // What the last started tool received, waiting for a tool that is still starting.
  bool ReadRecord(ReceivedRecord& record, DWORD timeoutMs = 10000) const;

 private:
  fixtures::TempDir records_;
};

}  // namespace standins
