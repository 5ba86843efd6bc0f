#include "standin_installation.h"

namespace standins {
namespace {

namespace fs = std::filesystem;

fs::path StandinFolder() { return fs::path(ResolveFolders()->root) / L"standins"; }

// Copied by the system's call, which takes paths past MAX_PATH where the standard
// library's stops.
void Place(const fs::path& program, const fs::path& target, DWORD lifetimeMs) {
  fs::create_directories(target.parent_path());
  CopyFileW((StandinFolder() / program).c_str(), target.c_str(), FALSE);
  fixtures::WriteFile(target.parent_path() / kLifetimeFileName, std::to_string(lifetimeMs));
}

bool WaitForRecord(const fs::path& folder, ReceivedRecord& record, DWORD timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  const fs::path file = folder / kReceivedFileName;
  for (;;) {
    std::error_code ignored;
    // A record that does not parse counts as not yet there and is tried again.
    if (fs::exists(file, ignored) && ParseRecord(fixtures::ReadFile(file), record)) return true;
    // Checked after the attempt, so a timeout of 0 still looks once.
    if (GetTickCount64() >= deadline) return false;
    Sleep(20);
  }
}

}  // namespace

// The layout is built from dir_, which therefore has to stay declared before layout_.
StandinInstallation::StandinInstallation()
    : layout_(FolderLayoutForRoot((dir_ / L"QZ7 P\u00F6rt").wstring())) {
  fs::create_directories(layout_.root);
}

StandinInstallation::StandinInstallation(size_t rootLength)
    : layout_(FolderLayoutForRoot(fixtures::PathOfLength((dir_ / L"QZ7 P\u00F6rt").wstring(), rootLength))) {
  fs::create_directories(layout_.root);
}

void StandinInstallation::PlaceGameHost(DWORD lifetimeMs) {
  Place(L"qz7_launcher.exe", fs::path(layout_.bin) / L"qz7_launcher.exe", lifetimeMs);
}

void StandinInstallation::PlaceCoopInterpreter(DWORD lifetimeMs) {
  Place(L"python.exe", fs::path(layout_.server) / L"python" / L"python.exe", lifetimeMs);
  fixtures::WriteFile(fs::path(layout_.server) / L"qz7-wicket-server.py", "# lobby server\n");
}

bool StandinInstallation::WaitForHostRecord(ReceivedRecord& record, DWORD timeoutMs) const {
  return WaitForRecord(layout_.bin, record, timeoutMs);
}

bool StandinInstallation::WaitForServerRecord(ReceivedRecord& record, DWORD timeoutMs) const {
  return WaitForRecord(fs::path(layout_.server) / L"python", record, timeoutMs);
}

// The variables belong to the whole test process and are inherited by what it starts, so two
// instances must not overlap: the later one overwrites both, and either destructor removes them.
ArchiveToolStandin::ArchiveToolStandin(const wchar_t* mode) {
  SetEnvironmentVariableW(L"QZ7_TEST_TAR_MODE", mode);
  SetEnvironmentVariableW(L"QZ7_TEST_TAR_RECORD_DIR", records_.path().wstring().c_str());
}

ArchiveToolStandin::~ArchiveToolStandin() {
  SetEnvironmentVariableW(L"QZ7_TEST_TAR_MODE", nullptr);
  SetEnvironmentVariableW(L"QZ7_TEST_TAR_RECORD_DIR", nullptr);
}

bool ArchiveToolStandin::IsPlaced() {
  return GetFileAttributesW((SystemFolder() + L"\\tar.exe").c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring ArchiveToolStandin::SystemFolder() {
  wchar_t folder[MAX_PATH] = {};
  // The call's return value is the length without the terminator, which trims the buffer to the
  // path.
  return std::wstring(folder, GetSystemDirectoryW(folder, MAX_PATH));
}

bool ArchiveToolStandin::ReadRecord(ReceivedRecord& record, DWORD timeoutMs) const {
  return WaitForRecord(records_.path(), record, timeoutMs);
}

}  // namespace standins
