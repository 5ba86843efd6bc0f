#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The switches of quality-of-life.ini and their parser, shared by the main module and
// the game host. Portable.

struct QolSettings {
  uint8_t dialogzweig_fix = 1;
  uint8_t mg_ansage_fix = 1;
  uint8_t ausruestung_ladefix = 1;
  uint8_t splash_ueberspringen = 0;
  uint8_t bildrate_60 = 0;
};
static_assert(sizeof(QolSettings) == 5);

// Without blanks (space, tab, CR, LF) at both ends, ASCII capitals lowered.
std::string TrimLower(std::string_view text);
// 1 or 0 for the settings files' boolean words in any case, -1 for anything else.
int ParseQolBool(std::string_view text);
// Starts from the defaults; each line that cannot be used adds one message to
// `problems` (when given) and changes nothing.
QolSettings ParseQolSettings(std::string_view text, std::vector<std::string>* problems);
// The file's first 65,536 bytes at most, read in chunks of 4096; empty when it cannot
// be opened.
std::string ReadQolText(const std::filesystem::path& path);
