#pragma once

#include <string>
#include <string_view>

// Small text helpers of the runtime's own code.
namespace rex::util {

std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);
// ASCII letters compared without case.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace rex::util
