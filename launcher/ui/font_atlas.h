#pragma once

// Font files into Dear ImGui's font atlas, which draws them with its FreeType builder.
// Portable: the launcher and the game host compile it with their own Dear ImGui.

#include <imgui.h>

#include <cstdint>
#include <span>

// Adds the font in `bytes` (copied) at `pixels` for the characters of `ranges` (Dear
// ImGui's zero-ended pairs; null: its default ones) and builds the atlas. Null when the
// bytes hold no font the builder can draw or the build fails: the atlas then holds only
// the fonts it held before (Dear ImGui's default font when it held none), built, so the
// renderer is never handed an empty font texture.
ImFont* AddFontAndBuild(ImFontAtlas* atlas, std::span<const uint8_t> bytes, float pixels, const ImWchar* ranges);
