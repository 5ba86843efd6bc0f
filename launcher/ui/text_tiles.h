#pragma once

#include <imgui.h>

#include <string_view>
#include <vector>

// Text tiles: the buttons of the gear grids that show an item's label where it has no
// picture (the launcher's gear picker and the game host's port menu).

// The size of a text button in a grid of edge length `edge`: that of a square picture
// button with its frame padding.
ImVec2 TextTileSize(float edge, const ImVec2& framePadding);

// The words of `label`, between its blanks.
std::vector<std::string_view> LabelWords(std::string_view label);
// The lines of `label` in the current font, broken at blanks to fit `width` (inside a
// word only when the word alone is wider); the blanks at the breaks are dropped.
std::vector<std::string_view> WrapLabel(std::string_view label, float width);
// A button of `size` whose label is wrapped to fit inside its frame padding, each line
// centred; its identity is the label's, as for a plain button.
bool WrappedLabelButton(const char* label, const ImVec2& size);
