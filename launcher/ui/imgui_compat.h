#pragma once

#include <imgui.h>

// What the launcher needs of newer Dear ImGui versions, built on 1.86.

// The colour of the selected tab.
inline constexpr ImGuiCol kColorTabSelected = ImGuiCol_TabActive;

// A section heading: the text with a line before and after it across the content width.
void SeparatorWithText(const char* text);

// Whether the last item is hovered for the short hover delay (0.15 s). The delay is
// shared: moving straight from one such item to the next keeps the time already waited;
// 0.2 s without any of them hovered starts it again.
bool IsItemHoveredShortDelay();

// A tooltip with `text` wrapped at `wrapWidth`, after the short hover delay.
void ShortDelayTooltip(const char* text, float wrapWidth);

// An image button whose identity is `id` within the current ID stack (not the texture),
// with the style's frame padding.
bool ImageButtonWithId(const char* id, ImTextureID texture, const ImVec2& size, const ImVec2& uv0 = ImVec2(0, 0),
                       const ImVec2& uv1 = ImVec2(1, 1), const ImVec4& background = ImVec4(0, 0, 0, 0),
                       const ImVec4& tint = ImVec4(1, 1, 1, 1));
