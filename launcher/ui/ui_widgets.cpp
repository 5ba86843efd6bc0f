#include "ui_widgets.h"

#include <string>

#include "../app/app.h"
#include "text/ui_text.h"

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

void DrawSaveResult(const App& app) {
  if (!app.saveError.empty()) {
    ImGui::TextColored(kColorError, "%s", app.SaveErrorLine().c_str());
  } else if (app.savedTimer > 0.0f) {
    ImGui::TextColored(kColorSuccess, "%s", UiText(48));
  } else {
    ImGui::TextDisabled("%s", UiText(59));
  }
}
