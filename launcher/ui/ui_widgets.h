#pragma once

#include <imgui.h>

struct App;

// Colours and text lines the launcher's pages share.
inline const ImVec4 kColorSuccess(0.45f, 0.9f, 0.5f, 1.0f);
inline const ImVec4 kColorError(1.0f, 0.45f, 0.4f, 1.0f);
inline const ImVec4 kColorWarning(1.0f, 0.6f, 0.3f, 1.0f);
inline const ImVec4 kColorAmber(1.0f, 0.75f, 0.35f, 1.0f);

// Text wrapped at the right edge of the content region, taken as it is (no format).
void WrappedText(const char* text);
void WrappedText(const ImVec4& color, const char* text);
// Wrapped in the dimmed text colour.
void WrappedDimmedText(const char* text);

// How long a settled button must have stood where a press begins before the press
// counts. A press that begins sooner was aimed before the button could be seen: a change
// reaches the screen a frame or two after it is drawn, and a human needs 0.15-0.25 s to
// react to it.
inline constexpr float kButtonSettleSeconds = 0.25f;

// A button that takes a press only when the press began after the button had stood at
// its place, unchanged, for kButtonSettleSeconds. A press aimed at what stood there
// before (a button that gave way to it, or the same button before it moved) does
// nothing, also when it is released over the button.
bool SettledButton(const char* label, const ImVec2& size = ImVec2(0.0f, 0.0f));

// Beside a Save button: "Saved." for a while after a save that wrote everything, the
// files a failed save left unwritten, else the note that changes apply from the next
// game start.
void DrawSaveResult(const App& app);
