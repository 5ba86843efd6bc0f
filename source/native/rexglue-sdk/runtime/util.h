#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Small text helpers of the runtime's own code.
namespace rex::util {

std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);
// ASCII letters compared without case.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
// `path` for 1; for a greater number the file name with "-<number>" before its first dot
// ("game-1.log" 2: "game-1-2.log"; "run" 3: "run-3").
std::filesystem::path NumberedPath(const std::filesystem::path& path, unsigned number);
// The running program's whole path, however long; none when the system cannot name it.
std::optional<std::filesystem::path> ExecutablePath();

}  // namespace rex::util
