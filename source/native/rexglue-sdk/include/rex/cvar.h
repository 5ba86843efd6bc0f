#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "rex/export.h"

// Runtime flags: a fixed table of named values, set from the command line, the
// application's .toml file and by name at run time. Values are kept as text.

namespace rex::cvar {

// The flag's value text; empty for an unknown name.
REX_API std::string GetFlagByName(std::string_view name);
// False (value unchanged) for an unknown name or a value the flag refuses: one its type
// cannot read, a number with white space around it, or a number outside the flag's
// range (a window side below 1 or above 16384, more than 4 local users, a sensitivity
// that is not a finite number above 0).
REX_API bool SetFlagByName(std::string_view name, std::string_view value);

// Reads "--name=value", bare "--name" (booleans: true) and, for the path flags,
// "--name" followed by the value. Returns the arguments it could not use (unknown
// names, refused values), for the caller to report once logging is set up.
REX_API std::vector<std::wstring> ParseCommandLine(const std::vector<std::wstring>& arguments);
// Lines "name = value" (strings quoted); [sections] and # comments are skipped. False
// when the file cannot be read.
REX_API bool LoadConfigFile(const std::filesystem::path& path);

}  // namespace rex::cvar
