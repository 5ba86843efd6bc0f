/*
 * Rebuilds a few newer widgets from Dear ImGui's internal window, layout and drawing functions.
 * The hover helpers share one timer for the process and read the last submitted item, so they must
 * be called right after the item they belong to.
 */
#include "imgui_compat.h"

#include <imgui_internal.h>

#include <algorithm>

namespace {

constexpr float kShortHoverDelay = 0.15f;
constexpr float kHoverDelayClear = 0.20f;

// One shared hover timer, as the newer versions keep it in their context.
struct HoverDelay {
  const ImGuiContext* context = nullptr;
  // The start value -1 precedes no drawn frame, so a fresh timer begins at zero.
  int lastFrame = -1;  // frame in which a delayed item was last hovered
  double lastTime = 0.0;
  float hovered = 0.0f;  // seconds hovered so far
};

HoverDelay hoverDelay;

}  // namespace

void SeparatorWithText(const char* text) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImGuiStyle& style = ImGui::GetStyle();
  // The newer separator's proportions (padding 20 x 3, line 3) follow the style's scale.
  const ImVec2 padding(style.ItemSpacing.x * 2.0f, style.FramePadding.y * 0.6f);
  const float thickness = std::max(1.0f, style.FramePadding.y * 0.6f);
  const ImVec2 textSize = ImGui::CalcTextSize(text, nullptr, true);
  const ImVec2 start = window->DC.CursorPos;
  // A heading wider than the content area widens the box instead of being cut.
  const ImRect box(start, ImVec2(std::max(window->WorkRect.Max.x, start.x + padding.x + textSize.x),
                                 start.y + textSize.y + padding.y * 2.0f));
  // The space is reserved before the visibility test, so a heading scrolled out of view still
  // takes its place in the layout.
  ImGui::ItemSize(box.GetSize(), 0.0f);
  if (!ImGui::ItemAdd(box, 0)) return;

  const float lineY = IM_FLOOR(box.Min.y + box.GetHeight() * 0.5f);
  const float textX = box.Min.x + padding.x;
  const ImU32 color = ImGui::GetColorU32(ImGuiCol_Separator);
  if (textX - style.ItemSpacing.x > box.Min.x) {
    window->DrawList->AddLine(ImVec2(box.Min.x, lineY), ImVec2(textX - style.ItemSpacing.x, lineY), color, thickness);
  }
  ImGui::RenderText(ImVec2(textX, box.Min.y + padding.y), text);
  const float lineStart = textX + textSize.x + style.ItemSpacing.x;
  // No line is drawn after the text when the text reaches the right edge.
  if (lineStart < box.Max.x) {
    window->DrawList->AddLine(ImVec2(lineStart, lineY), ImVec2(box.Max.x, lineY), color, thickness);
  }
}

bool IsItemHoveredShortDelay() {
  if (!ImGui::IsItemHovered()) return false;
  const ImGuiContext& g = *GImGui;
  // A new context (its clock starts again) has a timer of its own.
  if (hoverDelay.context != &g || g.Time < hoverDelay.lastTime) hoverDelay = HoverDelay{&g};
  // Time is added once per frame, however many items ask. At 0.02 s per frame, the first hovered
  // frame counts 0 and the eighth one after it reaches 0.16 s, enough for the tooltip.
  if (hoverDelay.lastFrame != g.FrameCount) {
    // An unbroken hover adds the frame's time. A gap under 0.2 s adds nothing but keeps the sum:
    // 0.08 s waited, then 0.1 s between two items, goes on from 0.08 s. A longer gap starts from
    // zero.
    if (hoverDelay.lastFrame == g.FrameCount - 1) {
      hoverDelay.hovered += g.IO.DeltaTime;
    } else if (g.Time - hoverDelay.lastTime >= kHoverDelayClear) {
      hoverDelay.hovered = 0.0f;
    }
    hoverDelay.lastFrame = g.FrameCount;
    hoverDelay.lastTime = g.Time;
  }
  return hoverDelay.hovered >= kShortHoverDelay;
}

void ShortDelayTooltip(const char* text, float wrapWidth) {
  if (!IsItemHoveredShortDelay()) return;
  ImGui::BeginTooltip();
  // The wrap position belongs to the tooltip window, so it is pushed and popped between
  // BeginTooltip and EndTooltip.
  ImGui::PushTextWrapPos(wrapWidth);
  ImGui::TextUnformatted(text);
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

bool ImageButtonWithId(const char* id, ImTextureID texture, const ImVec2& size, const ImVec2& uv0, const ImVec2& uv1,
                       const ImVec4& background, const ImVec4& tint) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  // The id is hashed with the window's current ID stack, so buttons that share a texture stay
  // separate.
  return ImGui::ImageButtonEx(window->GetID(id), texture, size, uv0, uv1, ImGui::GetStyle().FramePadding,
                              background, tint);
}
