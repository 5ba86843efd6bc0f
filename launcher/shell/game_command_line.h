#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../formats/profiles_text.h"
#include "launcher_settings.h"
#include "settings_files.h"

// The runtime flags the game host is started with.

// One argument per element, unquoted.
using GameCommandLine = std::vector<std::wstring>;

struct GameLanguageCode {
  std::string_view code;  // "language" of input-bindings.json, compared exactly
  int32_t language;       // --user_language
  int32_t country;        // --user_country
};

inline constexpr std::array<GameLanguageCode, 3> GameLanguageCodes = {{
    {"de", 3, 24},
    {"en", 1, 103},
    {"it", 6, 50},
}};

// The whole list, built anew from the folders, the settings, the profiles,
// config\input-bindings.json as it is on disk now, the log path and
// QZ7_TEST_EXTRA_ARGS. Never fails: a missing or unusable input drops only the flags
// that depend on it.
GameCommandLine BuildGameCommandLine(const FolderLayout& layout, const LauncherSettings& settings,
                                     const std::vector<PlayerProfile>& profiles, const std::wstring& logPath);
