/*
 * Draws the settings for mouse, mounted guns and keys, editing the values in App directly. The
 * mouse and gun widgets report whether they changed something, and MarkIf turns that into the
 * settingsDirty flag. They are drawn in either case; the key table and the Save button follow when
 * the bindings document is loaded, and otherwise a note takes their place.
 */
#include <imgui.h>

#include "../app/app.h"
#include "imgui_compat.h"
#include "key_binding_editor.h"
#include "pages.h"
#include "text/ui_text.h"
#include "ui_widgets.h"

namespace {

// A logarithmic slider over a value kept in double precision, shown in single precision.
bool LogarithmicSlider(const char* label, double& value, double scale, float minimum, float maximum) {
  // The slider works on value / scale. For the mouse, 1.00 stands for kDefaultRadiansPerCount and
  // 2.00 for twice that; with scale 1.0 the number shown is the stored one.
  float shown = static_cast<float>(value / scale);
  ImGui::SetNextItemWidth(14.0f * ImGui::GetFontSize());
  // Returning before the write-back keeps an untouched slider from rounding the stored double to a
  // float at each drawing.
  if (!ImGui::SliderFloat(label, &shown, minimum, maximum, "%.2f", ImGuiSliderFlags_Logarithmic)) return false;
  value = static_cast<double>(shown) * scale;
  return true;
}

void MarkIf(App& app, bool changed) {
  // Sets the flag and never clears it, so an unchanged widget does not undo the mark of an earlier
  // one.
  if (changed) app.settingsDirty = true;
}

const char* MissingBindingsNote() {
  return UiPair("Die Tastentabelle erscheint hier, sobald config\\input-bindings.json existiert und ein "
                "JSON-Objekt enthält ({} genügt); der Launcher legt die Datei nicht an.",
                "The key table appears here once config\\input-bindings.json exists and holds a JSON "
                "object ({} is enough); the launcher does not create the file.");
}

const char* UnreadableBindingsNote() {
  return UiPair("config\\input-bindings.json existiert, konnte aber nicht als JSON-Objekt gelesen werden "
                "(abgeschnitten, beschädigt oder nicht UTF-8). Die Tastentabelle bleibt verborgen, und der "
                "Launcher lässt die Datei, wie sie ist.",
                "config\\input-bindings.json exists but could not be read as a JSON object (cut off, damaged "
                "or not UTF-8). The key table stays hidden and the launcher leaves the file as it is.");
}

}  // namespace

void DrawControlsPage(App& app) {
  NativeMouseSettings& mouse = app.nativeMouse;
  SeparatorWithText(UiPair("Maus", "Mouse"));
  // 0.2 to 5 is symmetric on a logarithmic scale, so the default, 1.00, sits in the middle; so
  // does 1.00 in the guns' 0.1 to 10.
  MarkIf(app, LogarithmicSlider(UiText(44), mouse.radians_per_count, kDefaultRadiansPerCount, 0.2f, 5.0f));
  MarkIf(app, ImGui::Checkbox(UiText(45), &mouse.invert_y));

  SeparatorWithText(UiPair("Geschütze (MG, Fahrzeuge)", "Mounted guns (MG, vehicles)"));
  MarkIf(app,
         LogarithmicSlider(UiPair("Geschütz horizontal", "Gun horizontal"), mouse.turret_horizontal, 1.0, 0.1f, 10.0f));
  MarkIf(app, LogarithmicSlider(UiPair("Geschütz vertikal", "Gun vertical"), mouse.turret_vertical, 1.0, 0.1f, 10.0f));
  MarkIf(app, ImGui::Checkbox(UiPair("Geschütz Y-Achse umkehren", "Invert gun Y axis"), &mouse.turret_invert_y));

  // Without the bindings document the mouse values are saved at the next game start or
  // when the launcher closes.
  if (!app.bindingsLoaded) {
    ImGui::Spacing();
    WrappedDimmedText(app.bindingsUnreadable ? UnreadableBindingsNote() : MissingBindingsNote());
    return;
  }
  DrawKeyBindingEditor(app);
  ImGui::Spacing();
  if (ImGui::Button(UiText(47), ImVec2(8.0f * ImGui::GetFontSize(), 0.0f))) app.SaveAllSettings();
  ImGui::SameLine();
  DrawSaveResult(app);
}
