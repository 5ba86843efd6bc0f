#pragma once

#include <string>

// Bringing a save of the game (its PROFILE_OPTIONS package file, and the header file a
// content folder keeps for it) into a profile's save folder below `profiles`.

// Three folders above the file, then Headers\00000001\PROFILE_OPTIONS.header. Each level
// up takes the text before the last '\' or '/' (all of it when there is none).
std::wstring SaveHeaderPath(const std::wstring& source);

// Copies `source` to profiles\<xuid>\5D2C07F3\00000001\PROFILE_OPTIONS\PROFILE_OPTIONS
// after keeping the save there as PROFILE_OPTIONS.bak, and the source's header when it
// has one. False with one of the English texts "PROFILE_OPTIONS not found", "invalid
// XUID", "backup failed", "copy failed" and "header copy failed" in `error`; the old save
// stays in place unless it was backed up.
bool ImportSave(const std::wstring& source, const std::wstring& profilesFolder, const std::string& xuid,
                std::wstring& error);
