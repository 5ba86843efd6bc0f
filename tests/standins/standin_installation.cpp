#include "standin_installation.h"

namespace standins {
namespace {

namespace fs = std::filesystem;

fs::path StandinFolder() { return fs::path(ResolveFolders().root) / L"standins"; }

void Place(const fs::path& program, const fs::path& target, DWORD lifetimeMs) {
  fs::create_directories(target.parent_path());
  fs::copy_file(StandinFolder() / program, target, fs::copy_options::overwrite_existing);
  fixtures::WriteFile(target.parent_path() / kLifetimeFileName, std::to_string(lifetimeMs));
}

bool WaitForRecord(const fs::path& folder, ReceivedRecord& record, DWORD timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  const fs::path file = folder / kReceivedFileName;
  for (;;) {
    std::error_code ignored;
    if (fs::exists(file, ignored) && ParseRecord(fixtures::ReadFile(file), record)) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(20);
  }
}

}  // namespace

StandinInstallation::StandinInstallation()
    : layout_(FolderLayoutForRoot((dir_ / L"QZ7 P\u00F6rt").wstring())) {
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

}  // namespace standins
