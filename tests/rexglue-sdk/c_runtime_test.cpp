/*
 * Checks which run-time libraries the built binaries use, in two ways. One test lets a DLL abort
 * in a child process and expects the program's own handler to end it; the others read the import
 * tables of the files in the distribution folder and compare the library names.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>

// The host, the runtime and the main module share one C run-time (msvcrt.dll) and one
// C++ run-time (libstdc++-6.dll): an abort in a DLL reaches the handler the program
// installed with signal.

namespace {

namespace fs = std::filesystem;

// Code 42 tells this exit from the one abort would cause itself; _exit leaves at once, without
// running exit handlers.
void ExitFromHandler(int) { _exit(42); }

TEST(CRuntime, AbortInADllReachesTheProgramsHandler) {
  // The block runs in a child process, so the abort does not end the test program. With a second C
  // run-time in the DLL, its abort would not know the handler set here.
  EXPECT_EXIT(
      {
        std::signal(SIGABRT, ExitFromHandler);
        using Probe = void (*)();
        const HMODULE probe = LoadLibraryW(L"abort_probe.dll");
        reinterpret_cast<Probe>(reinterpret_cast<void (*)()>(GetProcAddress(probe, "ProbeAbort")))();
      },
      testing::ExitedWithCode(42), "");
}

std::set<std::string> ImportedLibraries(const fs::path& binary) {
  std::set<std::string> names;
  // Maps the file as an image without loading its imports or running its DllMain, so a binary can
  // be read even if its own DLLs are not found.
  const HMODULE module = LoadLibraryExW(binary.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  // An empty set makes the callers' checks for msvcrt.dll fail, so a missing binary does not pass
  // unnoticed.
  if (module == nullptr) return names;
  const auto* image = reinterpret_cast<const uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  // The handle is the image's base, so the table's relative addresses can be added to it directly.
  // A descriptor whose name is 0 ends the table.
  for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(image + imports.VirtualAddress); entry->Name != 0;
       ++entry) {
    std::string name = reinterpret_cast<const char*>(image + entry->Name);
    // Import names keep the case the linker wrote, so they are lowered to match the names looked
    // up. The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(name);
  }
  FreeLibrary(module);
  return names;
}

fs::path DistributionFolder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  // Goes up from the program's file to its folder and then to that folder's parent: for
  // C:\\build\\tests\\t.exe the result is C:\\build\\dist.
  return fs::path(path).parent_path().parent_path() / "dist";
}

TEST(CRuntime, ProductBinariesUseTheSharedRunTimeLibraries) {
  const fs::path bin = DistributionFolder() / "bin";
  for (const char* binary : {"qz7_launcher.exe", "rexruntime.dll", "qz7_main_native.dll"}) {
    SCOPED_TRACE(binary);
    const std::set<std::string> imports = ImportedLibraries(bin / binary);
    EXPECT_TRUE(imports.count("msvcrt.dll"));
    EXPECT_TRUE(imports.count("libstdc++-6.dll"));
    EXPECT_FALSE(imports.count("ucrtbase.dll"));
  }
}

// The launcher lies in the installation root, where no run-time DLL is shipped.
TEST(CRuntime, TheLauncherLinksTheCppRunTimeStatically) {
  const std::set<std::string> imports = ImportedLibraries(DistributionFolder() / "QZ7Launcher.exe");
  EXPECT_TRUE(imports.count("msvcrt.dll"));
  for (const char* dll : {"libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"}) {
    EXPECT_FALSE(imports.count(dll)) << dll;
  }
}

}  // namespace
