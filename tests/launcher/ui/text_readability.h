#pragma once

#include <imgui.h>

#include <string>
#include <string_view>

// Whether text laid out in a font that Dear ImGui's builder built can be read, measured
// on the glyphs the builder made and the pixels it drew into the atlas, against the same
// text in a reference font (Dear ImGui's default, which the programs fall back to):
// - every character has a glyph of its own, and every one but the blank draws ink;
// - the ink lies on the text's line, at most a quarter line above or below it, and at
//   most a quarter line before or past the text's width;
// - the ink moves along the line: each glyph's begins right of the glyph's before it;
// - the text is a third to twice as wide as in the reference font, both measured in lines
//   of their own sizes, and its tallest glyph is at least 0.4 lines high and at least
//   0.57 times as high, in lines, as the reference font's tallest of the text.
// Empty when all hold, else the first that does not, with the text.
std::string UnreadableText(const ImFont& font, const ImFont& reference, std::string_view text);
