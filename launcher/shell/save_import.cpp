/*
 * Copies a save file and, where there is one, its header into a user's folder tree. ImportSave
 * checks the source and the XUID before it changes anything on disk, then makes the folders, backs
 * up an existing save, copies the new one and last the header. The first of these checks or copies
 * to fail ends the import with its text in `error`, and earlier steps are not undone.
 */
#include "save_import.h"

#include <windows.h>

#include <initializer_list>

#include "../formats/profiles_text.h"
#include "settings_files.h"

namespace {

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring OneLevelUp(const std::wstring& path) {
  const size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? path : path.substr(0, separator);
}

bool Fail(std::wstring& error, const wchar_t* text) {
  error = text;
  return false;
}

}  // namespace

// For D:\c\00000001\PROFILE_OPTIONS\PROFILE_OPTIONS the three steps up end at D:\c, which gives
// D:\c\Headers\00000001\PROFILE_OPTIONS.header.
std::wstring SaveHeaderPath(const std::wstring& source) {
  return OneLevelUp(OneLevelUp(OneLevelUp(source))) + L"\\Headers\\00000001\\PROFILE_OPTIONS.header";
}

bool ImportSave(const std::wstring& source, const std::wstring& profilesFolder, const std::string& xuid,
                std::wstring& error) {
  const std::wstring sourceHeader = SaveHeaderPath(source);
  if (!Exists(source)) return Fail(error, L"PROFILE_OPTIONS not found");
  // The XUID names a folder: only the 16 hex digits of a console user id may do that.
  if (!IsHexDigits(xuid, 16)) return Fail(error, L"invalid XUID");

  const std::wstring user = profilesFolder + L"\\" + Utf8ToWide(xuid);
  const std::wstring base = user + L"\\5D2C07F3";
  // Parents come before their children, as CreateDirectoryW makes one level at a time. Results are
  // not checked because an existing folder fails too; a folder that is really missing shows up as
  // a failed copy below.
  for (const std::wstring& folder :
       {profilesFolder, user, base, base + L"\\00000001", base + L"\\00000001\\PROFILE_OPTIONS", base + L"\\Headers",
        base + L"\\Headers\\00000001"}) {
    CreateDirectoryW(folder.c_str(), nullptr);
  }

  const std::wstring target = base + L"\\00000001\\PROFILE_OPTIONS\\PROFILE_OPTIONS";
  // FALSE lets the copy overwrite an older .bak, so only the save replaced last is kept.
  if (Exists(target) && !CopyFileW(target.c_str(), (target + L".bak").c_str(), FALSE)) {
    return Fail(error, L"backup failed");
  }
  if (!CopyFileW(source.c_str(), target.c_str(), FALSE)) return Fail(error, L"copy failed");
  const std::wstring targetHeader = base + L"\\Headers\\00000001\\PROFILE_OPTIONS.header";
  if (Exists(sourceHeader) && !CopyFileW(sourceHeader.c_str(), targetHeader.c_str(), FALSE)) {
    return Fail(error, L"header copy failed");
  }
  return true;
}
