/*
 * Sets the launcher's colours, spacing and font on the current Dear ImGui context, which must
 * therefore exist first. Sizes are written for a scale of 1 and multiplied by the monitor's scale
 * afterwards. The font is loaded at its scaled pixel size, and a file that cannot be used leaves
 * the scaling to a global factor.
 */
#include "launcher_style.h"

#include <windows.h>

#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

#include "imgui_compat.h"

#include "../formats/font_file.h"
#include "font_atlas.h"
#include "../shell/font_files.h"

void ApplyLauncherStyle(float dpiScale) {
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowPadding = ImVec2(18.0f, 14.0f);
  style.FramePadding = ImVec2(8.0f, 5.0f);
  style.ItemSpacing = ImVec2(10.0f, 8.0f);
  style.FrameRounding = 4.0f;
  style.GrabRounding = 4.0f;
  style.TabRounding = 4.0f;

  ImVec4* colors = style.Colors;
  const ImVec4 background(kLauncherClearColor[0], kLauncherClearColor[1], kLauncherClearColor[2], 1.0f);
  const ImVec4 brown(0.55f, 0.32f, 0.12f, 1.0f);
  const ImVec4 hovered(0.70f, 0.42f, 0.16f, 1.0f);
  colors[ImGuiCol_WindowBg] = background;
  colors[ImGuiCol_FrameBg] = ImVec4(0.18f, 0.18f, 0.20f, 1.0f);
  colors[ImGuiCol_CheckMark] = ImVec4(0.95f, 0.62f, 0.25f, 1.0f);
  colors[ImGuiCol_SliderGrabActive] = ImVec4(0.95f, 0.62f, 0.25f, 1.0f);
  colors[ImGuiCol_SliderGrab] = ImVec4(0.85f, 0.52f, 0.20f, 1.0f);
  colors[ImGuiCol_Button] = brown;
  colors[ImGuiCol_HeaderHovered] = brown;
  colors[kColorTabSelected] = brown;
  colors[ImGuiCol_ButtonHovered] = hovered;
  colors[ImGuiCol_TabHovered] = hovered;
  colors[ImGuiCol_ButtonActive] = ImVec4(0.80f, 0.48f, 0.18f, 1.0f);
  colors[ImGuiCol_Header] = ImVec4(0.40f, 0.25f, 0.12f, 1.0f);
  colors[ImGuiCol_Tab] = ImVec4(0.22f, 0.16f, 0.11f, 1.0f);
  // Comes after the sizes above so that they are scaled too: at 1.5 the window padding of 18 x 14
  // becomes 27 x 21.
  style.ScaleAllSizes(dpiScale);
}

void LoadLauncherFont(float dpiScale) {
  wchar_t windowsFolder[MAX_PATH] = {};
  const UINT length = GetWindowsDirectoryW(windowsFolder, MAX_PATH);
  // A result of MAX_PATH or more is the size needed, not the length written; using it as a length
  // would read past the buffer.
  const std::wstring fontPath = std::wstring(windowsFolder, length < MAX_PATH ? length : 0) + L"\\Fonts\\segoeui.ttf";
  ImGuiIO& io = ImGui::GetIO();
  // The global factor is set just for the fallback: a loaded font already has its scale (28.5 px
  // at 1.5) and would otherwise be enlarged twice.
  if (!AddLauncherFontFile(io.Fonts, fontPath, 19.0f * dpiScale)) io.FontGlobalScale = dpiScale;
}

bool AddLauncherFontFile(ImFontAtlas* atlas, const std::wstring& path, float pixels) {
  std::vector<uint8_t> bytes;
  const FontFault read = ReadFontFile(path, bytes);
  const AddedFont added = read == FontFault::kNone ? AddFontAndBuild(atlas, bytes, pixels, nullptr)
                                                   : LeaveFontOut(atlas, read);
  return added.font != nullptr;
}
