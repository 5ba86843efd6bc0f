/*
 * Supplies the path, encoding and file helpers the neighbouring files build on. The folder layout
 * hangs from one root, the folder of the running executable. Text files are read whole before the
 * caller sees any of the text, and are written under a temporary name that is then moved over the
 * target. KeepDamagedFile puts numbered copies beside a file and uses the same reading to avoid
 * keeping the same content twice in a row.
 */
#include "settings_files.h"

#include <windows.h>

#include <algorithm>

namespace {

constexpr size_t kLongestSystemPath = 32767;

// Closes a Win32 file handle when it leaves scope.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (valid()) CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Closes now; false when closing reports an error.
  bool Close() {
    const bool ok = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE handle_;
};

// WriteFile takes a 32-bit length, so the text goes out in pieces of at most 1 GiB: 2.5 GiB takes
// three writes. A short write counts as a failure; empty text succeeds without a write.
bool WriteAll(HANDLE file, std::string_view text) {
  while (!text.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, text.data(), chunk, &written, nullptr) || written != chunk) return false;
    text.remove_prefix(chunk);
  }
  return true;
}

// `<path>.damaged` for the first copy, `<path>.damaged-<number>` for the others.
std::wstring DamagedCopyPath(const std::wstring& path, int number) {
  return path + L".damaged" + (number == 1 ? L"" : L"-" + std::to_wstring(number));
}

// A file that cannot be read counts as different, so KeepDamagedFile then tries a new copy instead
// of relying on one it could not compare.
bool SameContents(const std::wstring& a, const std::wstring& b) {
  std::string first, second;
  return ReadTextFile(a, first) && ReadTextFile(b, second) && first == second;
}

}  // namespace

FolderLayout FolderLayoutForRoot(const std::wstring& root) {
  return FolderLayout{root,
                      root + L"\\bin",
                      root + L"\\config",
                      root + L"\\game\\disc",
                      root + L"\\game\\hd",
                      root + L"\\profiles",
                      root + L"\\logs",
                      root + L"\\server"};
}

// The sizes tried are 260, 520 and so on up to 33280, the first above 32767; the next, 66560, is
// past the loop's limit of 65534.
std::optional<std::wstring> ExecutablePath() {
  // A path cut to fit fills the buffer; the system's paths end within 32767 units.
  for (size_t size = MAX_PATH; size <= 2 * kLongestSystemPath; size *= 2) {
    std::wstring path(size, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(size));
    if (length == 0) return std::nullopt;
    if (length < size) {
      path.resize(length);
      return path;
    }
  }
  return std::nullopt;
}

std::optional<FolderLayout> ResolveFolders() {
  const std::optional<std::wstring> path = ExecutablePath();
  if (!path) return std::nullopt;
  const size_t cut = path->find_last_of(L"\\/");
  return FolderLayoutForRoot(cut == std::wstring::npos ? *path : path->substr(0, cut));
}

std::wstring ConfigFilePath(const FolderLayout& layout, std::wstring_view fileName) {
  return layout.config + L"\\" + std::wstring(fileName);
}

std::wstring IconFolder(const FolderLayout& layout) { return layout.root + L"\\game\\icons"; }

std::optional<std::wstring> FullPath(const std::wstring& path) {
  // Without a buffer the call returns the size with the ending zero, with one the length without
  // it: "C:\a" gives 5, then 4. A second result that is not smaller than the first means the path
  // grew in between, as when the working folder changes.
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return std::nullopt;
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return std::nullopt;
  full.resize(length);
  return full;
}

// Falls back to the path as given when Windows cannot resolve it, so InstallationSeed gets a text
// either way.
std::wstring AbsolutePath(const std::wstring& path) { return FullPath(path).value_or(path); }

std::wstring Utf8ToWide(std::string_view text) {
  if (text.empty()) return {};
  // The explicit length means no ending zero is counted or written, so `out` holds exactly the
  // converted units and zeros inside the text survive. With flags of 0, malformed bytes become
  // replacement characters instead of failing the call.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  // The last two arguments must be null for CP_UTF8, or the call fails.
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string out(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr,
                      nullptr);
  return out;
}

bool ReadTextFile(const std::wstring& path, std::string& out) {
  // Without FILE_SHARE_WRITE the open would fail while another program holds the file for writing.
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  std::string text;
  char chunk[65536];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr)) return false;
    if (read == 0) break;
    text.append(chunk, read);
  }
  // Handed over only after the last read, so an error halfway leaves the caller's text unchanged.
  out = std::move(text);
  return true;
}

// The temporary name lies in the target's own folder and so on the same volume, where the move is
// a rename. WriteFileThrough does not allow a move by copying, so a temporary file on another
// volume would fail.
bool WriteFileAtomically(const std::wstring& path, std::string_view text) {
  return WriteFileThrough(path + L".tmp", path, text);
}

bool WriteFileThrough(const std::wstring& temporary, const std::wstring& path, std::string_view text) {
  // Not shared for writing: a second writer of the same file fails here instead of
  // interleaving. Shared for deletion, so that it is moved while still open; a failure
  // after this point deletes it through this handle, never another writer's file.
  FileHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  // The order matters: the data is flushed to disk before the name changes, otherwise a power cut
  // could leave the target's name on incomplete content. When any step fails, the move has not
  // happened and the old target stays.
  if (WriteAll(file.get(), text) && FlushFileBuffers(file.get()) &&
      MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return true;
  }
  // Needs the DELETE access asked for at the open; the file goes away when the handle closes on
  // return.
  FILE_DISPOSITION_INFO dispose{TRUE};
  SetFileInformationByHandle(file.get(), FileDispositionInfo, &dispose, sizeof(dispose));
  return false;
}

// Numbers follow the highest one found and gaps are not filled: with copies 1 and 3 present, the
// next is 4. Only the newest copy is compared, so a file that stays damaged in the same way is
// kept once. When number 100 exists and differs, no name is left and the result is Failed.
KeptCopy KeepDamagedFile(const std::wstring& path, std::wstring& copy) {
  constexpr int kMaxCopies = 100;
  int newest = 0;
  for (int number = 1; number <= kMaxCopies; ++number) {
    if (GetFileAttributesW(DamagedCopyPath(path, number).c_str()) != INVALID_FILE_ATTRIBUTES) newest = number;
  }
  if (newest > 0 && SameContents(path, DamagedCopyPath(path, newest))) {
    copy = DamagedCopyPath(path, newest);
    return KeptCopy::AlreadyKept;
  }
  for (int number = newest + 1; number <= kMaxCopies; ++number) {
    copy = DamagedCopyPath(path, number);
    // TRUE refuses to overwrite, so a copy another process made since the search stays and the
    // next number is tried. Any other error ends the loop, as it is not about the name being
    // taken.
    if (CopyFileW(path.c_str(), copy.c_str(), TRUE)) return KeptCopy::Made;
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  copy.clear();
  return KeptCopy::Failed;
}
