/*
 * Sizes, splits and draws the labels of text tiles. WrappedLabelButton gets its lines from
 * WrapLabel on each draw. The returned views point into the caller's label, which must outlive
 * them.
 */
#include "text_tiles.h"

#include <algorithm>

ImVec2 TextTileSize(float edge, const ImVec2& framePadding) {
  return ImVec2(edge + 2.0f * framePadding.x, edge + 2.0f * framePadding.y);
}

std::vector<std::string_view> LabelWords(std::string_view label) {
  std::vector<std::string_view> words;
  for (std::string_view rest = label; !rest.empty();) {
    const std::string_view word = rest.substr(0, rest.find(' '));
    if (!word.empty()) words.push_back(word);
    // Drops the word and one blank, at most what is left. For "a  b" the second blank yields an
    // empty word, which is skipped.
    rest.remove_prefix(std::min(rest.size(), word.size() + 1));
  }
  return words;
}

std::vector<std::string_view> WrapLabel(std::string_view label, float width) {
  ImFont* font = ImGui::GetFont();
  // The wrap function expects a factor on the font's native size: 26 pixels from a 13 pixel font
  // is 2.
  const float scale = ImGui::GetFontSize() / font->FontSize;
  std::vector<std::string_view> lines;
  const char* end = label.data() + label.size();
  for (const char* start = label.data(); start < end;) {
    const char* wrap = font->CalcWordWrapPositionA(scale, start, end, width);
    // Guarantees progress; otherwise the loop would never end.
    if (wrap == start) ++wrap;
    std::string_view line(start, static_cast<size_t>(wrap - start));
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    start = wrap;
    while (start < end && *start == ' ') ++start;
  }
  return lines;
}

bool WrappedLabelButton(const char* label, const ImVec2& size) {
  // The button's own text is drawn invisibly; the wrapped lines are drawn over it.
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
  const bool pressed = ImGui::Button(label, size);
  // Must come before the text colour is read below, or the lines would be invisible too.
  ImGui::PopStyleColor();
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  const std::vector<std::string_view> lines =
      WrapLabel(label, max.x - min.x - 2.0f * ImGui::GetStyle().FramePadding.x);
  const float lineHeight = ImGui::GetFontSize();
  // Centres the block: two 13 pixel lines in a height of 60 start 17 below the top.
  float y = min.y + (max.y - min.y - lineHeight * static_cast<float>(lines.size())) * 0.5f;
  ImDrawList* drawList = ImGui::GetWindowDrawList();
  const ImU32 color = ImGui::GetColorU32(ImGuiCol_Text);
  for (std::string_view line : lines) {
    const float width = ImGui::CalcTextSize(line.data(), line.data() + line.size()).x;
    drawList->AddText(ImVec2(min.x + (max.x - min.x - width) * 0.5f, y), color, line.data(), line.data() + line.size());
    y += lineHeight;
  }
  return pressed;
}
