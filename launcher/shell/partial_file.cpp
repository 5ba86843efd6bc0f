#include "partial_file.h"

#include <atomic>
#include <cstring>

namespace {

constexpr int kScratchTries = 16;

HANDLE CreateNewFile(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool RenameOver(HANDLE file, const std::wstring& name) {
  const size_t nameBytes = name.size() * sizeof(wchar_t);
  std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(rename->FileName, name.data(), nameBytes);
  return SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size()));
}

void DeleteAndClose(HANDLE file) {
  FILE_DISPOSITION_INFO dispose{TRUE};
  SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
  CloseHandle(file);
}

// A new empty file of ours beside `path`, renamed over whatever `path` names (a file or
// a link, even one whose target is gone); its handle, or INVALID_HANDLE_VALUE.
HANDLE NewFileOver(const std::wstring& path) {
  static std::atomic<unsigned> counter = 0;
  for (int attempt = 0; attempt < kScratchTries; ++attempt) {
    const std::wstring scratch =
        path + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
    const HANDLE file = CreateNewFile(scratch);
    if (file == INVALID_HANDLE_VALUE) continue;
    if (RenameOver(file, path)) return file;
    DeleteAndClose(file);
    return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

bool IsFolder(DWORD attributes) { return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY); }

// An empty real folder is removed; a folder link is kept, since removing it would
// remove the folder it names.
bool RemoveFolder(const std::wstring& path, DWORD attributes) {
  return !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) && RemoveDirectoryW(path.c_str());
}

}  // namespace

bool RemoveItem(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if (IsFolder(attributes)) return RemoveFolder(path, attributes);
  const HANDLE file = NewFileOver(path);
  if (file == INVALID_HANDLE_VALUE) return false;
  DeleteAndClose(file);
  return true;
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
    handle_ = NewFileOver(path_);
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

bool PartialFile::MoveOverTarget() {
  const DWORD attributes = GetFileAttributesW(target_.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) return false;
  moved_ = RenameOver(handle_, target_);
  return moved_;
}

bool PartialFile::Write(std::span<const std::byte> bytes) {
  DWORD written = 0;
  return WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}
