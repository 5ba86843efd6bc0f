#pragma once

#include <optional>
#include <string>
#include <string_view>

// Folder layout of an installation and the file primitives every settings reader and
// writer shares (launcher and game host).

struct FolderLayout {
  std::wstring root;      // folder of the launcher executable
  std::wstring bin;       // game host and its working folder
  std::wstring config;    // settings files
  std::wstring disc;      // extracted disc files
  std::wstring hd;        // extracted content-package files
  std::wstring profiles;  // the game's user data root
  std::wstring logs;      // per-run logs and server logs
  std::wstring server;    // co-op lobby server
};

// The layout under `root` (no trailing separator).
FolderLayout FolderLayoutForRoot(const std::wstring& root);
// The running program's whole path, however long; none when the system cannot name it.
std::optional<std::wstring> ExecutablePath();
// The layout around the running executable; none when its path cannot be read.
std::optional<FolderLayout> ResolveFolders();
std::wstring ConfigFilePath(const FolderLayout& layout, std::wstring_view fileName);
// Always root + \game\icons.
std::wstring IconFolder(const FolderLayout& layout);

// The full path of `path`; none when the platform cannot name it.
std::optional<std::wstring> FullPath(const std::wstring& path);
// The full path of `path`; `path` itself when the platform cannot name it.
std::wstring AbsolutePath(const std::wstring& path);

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// Reads the whole file in binary mode; false (output unchanged) when it can't be opened.
bool ReadTextFile(const std::wstring& path, std::string& out);
// Writes `<path>.tmp` without sharing and moves it over `path`. On failure the old
// file stays as it was, the temporary file it created is deleted and false is returned.
bool WriteFileAtomically(const std::wstring& path, std::string_view text);
// The same through the temporary file `temporary`.
bool WriteFileThrough(const std::wstring& temporary, const std::wstring& path, std::string_view text);
enum class KeptCopy { Made, AlreadyKept, Failed };
// Copies a settings file whose contents could not be used, before it is written anew:
// to `<path>.damaged`, or after the newest copy as `<path>.damaged-2`, `-3` ... up to
// -100; never replaces a file. No copy is made when the newest one holds the same bytes,
// so a file left damaged is kept once. `copy` receives the path of the copy made or found.
KeptCopy KeepDamagedFile(const std::wstring& path, std::wstring& copy);
