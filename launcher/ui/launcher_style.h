#pragma once

// The launcher's look: the dark style with its own sizes and colours, scaled for the
// monitor, and its font.

// Background of the launcher window and of the cleared frame.
inline constexpr float kLauncherClearColor[4] = {0.10f, 0.10f, 0.11f, 1.0f};

void ApplyLauncherStyle(float dpiScale);
// Segoe UI from the Windows font folder at 19 px x scale, or the built-in font scaled.
void LoadLauncherFont(float dpiScale);
