/*
 * Checks with random arguments that a command line joined by JoinCommandLine is split back into
 * the same arguments by Windows' own parser. A generator makes one to four arguments per trial,
 * and the parsed list has to equal the original.
 */
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <random>

#include "formats/windows_command_line.h"

namespace {

// Starts at 1 because entry 0 is the program name. The strings lie in the one block that LocalFree
// releases, so they are copied first.
std::vector<std::wstring> ParsedArguments(const std::wstring& commandLine) {
  int count = 0;
  wchar_t** parsed = CommandLineToArgvW(commandLine.c_str(), &count);
  std::vector<std::wstring> arguments;
  for (int i = 1; i < count; ++i) arguments.emplace_back(parsed[i]);
  LocalFree(parsed);
  return arguments;
}

// Arguments made mostly of what the parser treats specially: blanks, tabs, quotes and
// runs of backslashes, mixed with letters, line breaks and non-ASCII units.
class ArgumentGenerator {
 public:
  explicit ArgumentGenerator(uint32_t seed) : random_(seed) {}

  std::wstring Next() {
    static constexpr std::wstring_view kUnits[] = {
        L" ", L"\t", L"\"", L"\\", L"\\\\\\", L"\\\"", L"a", L"Z", L"-", L"=", L"\n", L"\r", L"\u00E4", L"\u20AC",
        L"\U0001F600", L"%", L"^", L"&", L"'", L"\uFFFD",
    };
    std::uniform_int_distribution<size_t> length(0, 12);
    std::uniform_int_distribution<size_t> pick(0, std::size(kUnits) - 1);
    std::wstring argument;
    // Joins 0 to 12 pieces. With none the argument is empty, and it still has to come back as an
    // argument of its own.
    for (size_t n = length(random_); n > 0; --n) argument += kUnits[pick(random_)];
    return argument;
  }

  size_t Count() { return std::uniform_int_distribution<size_t>(1, 4)(random_); }

 private:
  std::mt19937 random_;
};

TEST(QuoteArgumentProperty, CommandLineToArgvWGivesBackEveryArgument) {
  // A fixed seed repeats the same trials on each run with the same standard library, so a reported
  // trial number can be found again.
  ArgumentGenerator generator(0x5A7E);
  for (int trial = 0; trial < 5000; ++trial) {
    std::vector<std::wstring> arguments;
    for (size_t n = generator.Count(); n > 0; --n) arguments.push_back(generator.Next());
    const std::wstring commandLine = JoinCommandLine(L"C:\\Program Files\\host.exe", arguments);
    ASSERT_EQ(ParsedArguments(commandLine), arguments) << "trial " << trial;
  }
}

}  // namespace
