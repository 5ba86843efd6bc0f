// Dear ImGui's item hooks in a test build of the runtime (rexruntime_label_check): every
// labelled item a frame adds is checked against its rectangle, and every window against
// the content it lays out, so the host's window test sees any text that is cut. Each
// finding goes to the runtime's log once per display size:
//   label check 1280x720: "Mouse sensitivity" fits
//   label check 640x360: "Weiterspielen (F4)" is cut: needs 180 of 173
//   label check 640x360: window "Port menu###qz7menu" is cut at the right: content to 700 of 690
// A framed label (a button's, a tab's) must fit inside the frame's padding; a label whose
// button draws its text hidden (a text tile, which draws the label over it line by line)
// must fit there word by word, a word on each line; a checkbox's or slider's rectangle
// holds its label beside the frame. A window is cut when its items reach past its clip
// rectangle.
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "rex/logging.h"

namespace {

constexpr float kTolerance = 0.5f;

struct LabelCheck {
  std::set<std::string> logged;
  std::map<ImGuiID, std::string> ahead;  // labels given before their item was added (tabs)
};

LabelCheck& CheckOf(ImGuiContext* context) { return *static_cast<LabelCheck*>(context->TestEngine); }

void LogOnce(ImGuiContext* context, const std::string& finding) {
  const std::string line = fmt::format("label check {}x{}: {}", static_cast<int>(context->IO.DisplaySize.x),
                                       static_cast<int>(context->IO.DisplaySize.y), finding);
  if (!CheckOf(context).logged.insert(line).second) return;
  if (spdlog::logger* logger = rex::GetLogger()) logger->info("{}", line);
}

float TextWidth(std::string_view text) { return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x; }

// The width and height the label needs inside the frame padding.
ImVec2 NeededSize(const ImGuiContext& g, std::string_view label) {
  if (g.Style.Colors[ImGuiCol_Text].w != 0.0f) return ImVec2(TextWidth(label), g.FontSize);
  ImVec2 needed(0.0f, 0.0f);
  for (std::string_view rest = label; !rest.empty();) {
    const std::string_view word = rest.substr(0, rest.find(' '));
    if (!word.empty()) {
      needed.x = std::max(needed.x, TextWidth(word));
      needed.y += g.FontSize;
    }
    rest.remove_prefix(std::min(rest.size(), word.size() + 1));
  }
  return needed;
}

void CheckLabel(ImGuiContext* context, const char* label, const ImRect& box) {
  const ImGuiContext& g = *context;
  const std::string_view shown(label, static_cast<size_t>(ImGui::FindRenderedTextEnd(label) - label));
  // Items that are not laid out in this frame (a tab as its bar appears) have no box.
  if (shown.empty() || g.CurrentWindow == nullptr || box.GetArea() <= 0.0f) return;
  const ImVec2 needed = NeededSize(g, shown);
  const float width = needed.x + 2.0f * g.Style.FramePadding.x;
  const float height = needed.y + 2.0f * g.Style.FramePadding.y;
  const std::string quoted = "\"" + std::string(shown) + "\"";
  if (width > box.GetWidth() + kTolerance || height > box.GetHeight() + kTolerance) {
    LogOnce(context, fmt::format("{} is cut: needs {:.0f} x {:.0f} of {:.0f} x {:.0f}", quoted, width, height,
                                 box.GetWidth(), box.GetHeight()));
  } else if (box.Max.x > g.CurrentWindow->InnerClipRect.Max.x + kTolerance) {
    LogOnce(context, fmt::format("{} is cut by the window: ends at {:.0f} of {:.0f}", quoted, box.Max.x,
                                 g.CurrentWindow->InnerClipRect.Max.x));
  } else {
    LogOnce(context, quoted + " fits");
  }
}

void CheckWindows(ImGuiContext* context, ImGuiContextHook*) {
  CheckOf(context).ahead.clear();
  for (ImGuiWindow* window : context->Windows) {
    if (!window->Active || window->Hidden || (window->Flags & ImGuiWindowFlags_Tooltip) != 0) continue;
    const float content = window->DC.CursorMaxPos.x;
    const float room = window->InnerClipRect.Max.x;
    if (content > room + kTolerance) {
      LogOnce(context, fmt::format("window \"{}\" is cut at the right: content to {:.0f} of {:.0f}", window->Name,
                                   content, room));
    }
  }
}

}  // namespace

void StartLabelCheck(ImGuiContext* context) {
  context->TestEngine = new LabelCheck;
  context->TestEngineHookItems = true;
  ImGuiContextHook hook;
  hook.Type = ImGuiContextHookType_EndFramePre;
  hook.Callback = CheckWindows;
  ImGui::AddContextHook(context, &hook);
}

void ImGuiTestEngineHook_ItemAdd(ImGuiContext* context, const ImRect& box, ImGuiID id) {
  std::map<ImGuiID, std::string>& ahead = CheckOf(context).ahead;
  const auto found = ahead.find(id);
  if (found == ahead.end()) return;
  CheckLabel(context, found->second.c_str(), box);
  ahead.erase(found);
}

void ImGuiTestEngineHook_ItemInfo(ImGuiContext* context, ImGuiID id, const char* label, ImGuiItemStatusFlags) {
  if (label == nullptr) return;
  if (context->LastItemData.ID == id) {
    CheckLabel(context, label, context->LastItemData.Rect);
  } else {
    CheckOf(context).ahead[id] = label;
  }
}

void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}

const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext*, ImGuiID) { return nullptr; }
