/*
 * Converts between UTF-16 and UTF-8, compares ASCII names without case, numbers file names and
 * finds the program's own path. The functions share no state.
 */
#include "util.h"

#include <windows.h>

#include <algorithm>

namespace rex::util {

std::string WideToUtf8(std::wstring_view text) {
  // Windows rejects a length of 0, so empty text is answered here. The explicit length used below
  // keeps zeros inside the text and adds no terminator; the first call measures, the second
  // writes.
  if (text.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring Utf8ToWide(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::filesystem::path NumberedPath(const std::filesystem::path& path, unsigned number) {
  if (number <= 1) return path;
  std::wstring name = path.filename().wstring();
  // Without a dot, find returns npos and min turns it into the end of the name. A leading dot
  // counts too: ".cfg" with 2 becomes "-2.cfg".
  name.insert(std::min(name.find(L'.'), name.size()), L"-" + std::to_wstring(number));
  return path.parent_path() / name;
}

std::optional<std::filesystem::path> ExecutablePath() {
  // A path cut to fit fills the buffer; the system's paths end within 32767 units.
  constexpr size_t kLongestSystemPath = 32767;
  // Doubling from 260 ends with a buffer of 33280 units, the first above the longest path.
  for (size_t size = MAX_PATH; size <= 2 * kLongestSystemPath; size *= 2) {
    std::wstring path(size, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(size));
    if (length == 0) return std::nullopt;
    // The length leaves out the terminator, so a path that fits is shorter than the buffer; an
    // equal length means it was cut.
    if (length < size) {
      path.resize(length);
      return path;
    }
  }
  return std::nullopt;
}

}  // namespace rex::util
