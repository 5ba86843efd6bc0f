#pragma once

#include <string>
#include <vector>

#include "../formats/icon_textures.h"
#include "settings_files.h"

// The gear thumbnails in game\icons, made from the installed game files.

// Makes the missing icons of `items` in the icon folder from the bundles below the
// disc folder; returns how many of the items have an icon file afterwards.
int ExtractPreviewIcons(const std::wstring& discFolder, const std::wstring& iconFolder,
                        const std::vector<PreviewIconItem>& items);

// Makes the missing icons of the whole gear catalogue; returns the number present.
int EnsurePreviewIcons(const FolderLayout& layout);

// Diagnostics on standard error, printf-style.
void IconDebugLog(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
