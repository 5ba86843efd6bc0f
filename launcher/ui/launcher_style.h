#pragma once

// The launcher's look: the dark style with its own sizes and colours, scaled for the
// monitor, and its font.

#include <string>

struct ImFontAtlas;

// Background of the launcher window and of the cleared frame.
inline constexpr float kLauncherClearColor[4] = {0.10f, 0.10f, 0.11f, 1.0f};

void ApplyLauncherStyle(float dpiScale);
// Segoe UI from the Windows font folder at 19 px x scale when it is a usable font, or the
// built-in font scaled.
void LoadLauncherFont(float dpiScale);
// Adds the font file to the atlas at `pixels` and builds the atlas; false, the atlas
// built without it (with the built-in font when it held none), when the file is missing,
// a folder, unreadable, larger than kMaxFontFileBytes or no font Dear ImGui's builder can
// draw.
bool AddLauncherFontFile(ImFontAtlas* atlas, const std::wstring& path, float pixels);
