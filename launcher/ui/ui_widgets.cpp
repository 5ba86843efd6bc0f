#include "ui_widgets.h"

#include <imgui_internal.h>

#include <string>

#include "../app/app.h"
#include "text/ui_text.h"

namespace {

// Where a settled button stood in the last frame that drew it and since when, kept in
// its window's state storage under keys made from the button's identity.
class ButtonPlace {
 public:
  explicit ButtonPlace(ImGuiID button)
      : storage_(*ImGui::GetStateStorage()),
        boxKey_(ImHashStr("settled box", 0, button)),
        frameKey_(ImHashStr("settled frame", 0, button)),
        sinceKey_(ImHashStr("settled since", 0, button)) {}

  // Notes the button drawn at `box` in this frame; a button that moved, changed its size
  // or was missing from the last frame starts to stand now.
  void NoteDrawn(const ImRect& box) {
    const int boxHash = static_cast<int>(ImHashData(&box, sizeof box));
    const int frame = ImGui::GetFrameCount();
    if (storage_.GetInt(frameKey_, -1) != frame - 1 || storage_.GetInt(boxKey_) != boxHash) {
      storage_.SetFloat(sinceKey_, static_cast<float>(ImGui::GetTime()));
    }
    storage_.SetInt(frameKey_, frame);
    storage_.SetInt(boxKey_, boxHash);
  }

  // Whether a press that began at `pressTime` found the button standing for the settle moment.
  bool SettledAt(double pressTime) const {
    return static_cast<float>(pressTime) - storage_.GetFloat(sinceKey_) >= kButtonSettleSeconds;
  }

 private:
  ImGuiStorage& storage_;
  ImGuiID boxKey_;
  ImGuiID frameKey_;
  ImGuiID sinceKey_;
};

}  // namespace

void WrappedText(const char* text) {
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text);
  ImGui::PopTextWrapPos();
}

void WrappedText(const ImVec4& color, const char* text) {
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  WrappedText(text);
  ImGui::PopStyleColor();
}

void WrappedDimmedText(const char* text) { WrappedText(ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled), text); }

bool SettledButton(const char* label, const ImVec2& size) {
  const ImGuiID id = ImGui::GetID(label);
  const bool pressed = ImGui::Button(label, size);
  if (ImGui::GetItemID() != id) return false;  // the window draws nothing this frame
  ButtonPlace place(id);
  place.NoteDrawn(ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
  return pressed && place.SettledAt(ImGui::GetIO().MouseClickedTime[ImGuiMouseButton_Left]);
}

void DrawSaveResult(const App& app) {
  if (!app.saveError.empty()) {
    ImGui::TextColored(kColorError, "%s", app.SaveErrorLine().c_str());
  } else if (app.savedTimer > 0.0f) {
    ImGui::TextColored(kColorSuccess, "%s", UiText(48));
  } else {
    ImGui::TextDisabled("%s", UiText(59));
  }
}
