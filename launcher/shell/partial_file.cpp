#include "partial_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

constexpr int kScratchTries = 16;
// The rename that can replace a read-only file (Windows 10 1809 and later); Wine and
// older systems refuse the class, and their plain rename is taken instead.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenameIgnoreReadOnly = 0x40;

HANDLE CreateNewFile(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool IsRenameClassRefused(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED;
}

bool RenameOver(HANDLE file, const std::wstring& name, ReadOnlyItem readOnly) {
  const size_t nameBytes = name.size() * sizeof(wchar_t);
  std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(rename->FileName, name.data(), nameBytes);
  const DWORD size = static_cast<DWORD>(buffer.size());
  if (readOnly == ReadOnlyItem::Replace) {
    // The flags share their place with ReplaceIfExists.
    const DWORD flags = kRenameReplaceIfExists | kRenameIgnoreReadOnly;
    std::memcpy(buffer.data(), &flags, sizeof flags);
    if (SetFileInformationByHandle(file, kFileRenameInfoEx, rename, size)) return true;
    if (!IsRenameClassRefused(GetLastError())) return false;
    std::memset(buffer.data(), 0, sizeof flags);
  }
  rename->ReplaceIfExists = TRUE;
  return SetFileInformationByHandle(file, FileRenameInfo, rename, size);
}

void DeleteAndClose(HANDLE file) {
  FILE_DISPOSITION_INFO dispose{TRUE};
  SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
  CloseHandle(file);
}

// The scratch file beside `path` that a replace of `path` starts from: named after the
// temporary name, so that one cut off is known as the install's own.
std::wstring ScratchName(const std::wstring& path, unsigned count) {
  const std::wstring stem = path.ends_with(kPartialSuffix) ? path : path + kPartialSuffix;
  return stem + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(count);
}

// A new empty file of ours beside `path`, renamed over whatever `path` names (a file or
// a link, even one whose target is gone); its handle, or INVALID_HANDLE_VALUE.
HANDLE NewFileOver(const std::wstring& path, ReadOnlyItem readOnly) {
  static std::atomic<unsigned> counter = 0;
  for (int attempt = 0; attempt < kScratchTries; ++attempt) {
    const HANDLE file = CreateNewFile(ScratchName(path, counter++));
    if (file == INVALID_HANDLE_VALUE) continue;
    if (RenameOver(file, path, readOnly)) return file;
    DeleteAndClose(file);
    return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

bool RemoveFile(const std::wstring& path, ReadOnlyItem readOnly) {
  const HANDLE file = NewFileOver(path, readOnly);
  if (file == INVALID_HANDLE_VALUE) return false;
  DeleteAndClose(file);
  return true;
}

bool IsFolder(DWORD attributes) { return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY); }

// An empty real folder is removed; a folder link is kept, since removing it would
// remove the folder it names.
bool RemoveFolder(const std::wstring& path, DWORD attributes) {
  return !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) && RemoveDirectoryW(path.c_str());
}

bool IsDigits(std::wstring_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// "<process id>-<count>", the end of a scratch name.
bool IsScratchCount(std::wstring_view text) {
  const size_t dash = text.find(L'-');
  return dash != std::wstring_view::npos && IsDigits(text.substr(0, dash)) && IsDigits(text.substr(dash + 1));
}

// The names in `folder` that the install's own writes leave behind, folders left out.
std::vector<std::wstring> PartialLeftoversIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  const std::wstring pattern = folder + L"\\*" + kPartialSuffix + L"*";
  const HANDLE search =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && IsPartialLeftoverName(found.cFileName)) {
      names.push_back(found.cFileName);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

}  // namespace

bool RemoveItem(const std::wstring& path, ReadOnlyItem readOnly) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if (IsFolder(attributes)) return RemoveFolder(path, attributes);
  return RemoveFile(path, readOnly);
}

bool IsPartialLeftoverName(std::wstring_view name) {
  const std::wstring_view suffix = kPartialSuffix;
  const size_t at = name.rfind(suffix);
  if (at == 0 || at == std::wstring_view::npos) return false;
  const std::wstring_view rest = name.substr(at + suffix.size());
  return rest.empty() || (rest.front() == L'.' && IsScratchCount(rest.substr(1)));
}

std::vector<std::wstring> RemovePartialLeftovers(const std::wstring& folder) {
  std::vector<std::wstring> kept;
  // Listed first and removed after: a removal adds a scratch name for a moment.
  for (const std::wstring& name : PartialLeftoversIn(folder)) {
    const std::wstring path = folder + L"\\" + name;
    if (!RemoveFile(path, ReadOnlyItem::Replace)) kept.push_back(path);
  }
  return kept;
}

PartialFile::PartialFile(const std::wstring& target) : target_(target), path_(target + kPartialSuffix) {
  handle_ = CreateNewFile(path_);
  if (valid()) return;
  const DWORD error = GetLastError();
  const DWORD attributes = GetFileAttributesW(path_.c_str());
  if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS && attributes == INVALID_FILE_ATTRIBUTES) return;
  // A leftover of a killed run, or anything else of that name.
  if (IsFolder(attributes)) {
    if (RemoveFolder(path_, attributes)) handle_ = CreateNewFile(path_);
  } else {
    handle_ = NewFileOver(path_, ReadOnlyItem::Replace);
  }
  leftoverKept_ = !valid();
}

PartialFile::~PartialFile() {
  if (!valid()) return;
  if (moved_) {
    CloseHandle(handle_);
  } else {
    DeleteAndClose(handle_);
  }
}

bool PartialFile::Append(std::span<const std::byte> bytes) {
  if (pending_.size() + bytes.size() > kGatheredBytes && !Flush()) return false;
  if (pending_.empty() && bytes.size() >= kCopyStep) return Write(bytes);
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  return true;
}

bool PartialFile::Flush() {
  const bool ok = pending_.empty() || Write(pending_);
  pending_.clear();
  return ok;
}

bool PartialFile::FlushToDisk() { return Flush() && FlushFileBuffers(handle_); }

bool PartialFile::MoveOverTarget(ReadOnlyItem readOnly) {
  const DWORD attributes = GetFileAttributesW(target_.c_str());
  const bool readOnlyTarget = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
  if (readOnlyTarget && readOnly == ReadOnlyItem::Keep) return false;
  moved_ = RenameOver(handle_, target_, readOnly);
  return moved_;
}

HANDLE PartialFile::ReleaseMoved() {
  if (!moved_) return INVALID_HANDLE_VALUE;
  const HANDLE handle = handle_;
  handle_ = INVALID_HANDLE_VALUE;
  return handle;
}

bool PartialFile::Write(std::span<const std::byte> bytes) {
  DWORD written = 0;
  return WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}
