/*
 * Draws the partner page: the Bravo mode switch, the custom gear switch and three gear pickers.
 * The controls edit the partner state in App in place. Each change is written to disk in the frame
 * it happens, the switches to one file and the gear to another, without going through the
 * settingsDirty flag of the other settings.
 */
#include <imgui.h>

#include "../app/app.h"
#include "../formats/customization_catalog.h"
#include "../shell/partner_files.h"
#include "gear_picker.h"
#include "imgui_compat.h"
#include "pages.h"
#include "text/ui_text.h"
#include "ui_widgets.h"

namespace {

// The running game reads the partner files while it runs: they are written at once.
void SaveActiveState(const App& app) {
  // Both switches live in this one object, so either checkbox writes the two together.
  SavePartnerActiveState(app.partnerActive, ConfigFilePath(app.folders, L"partner-active.ini"));
}

}  // namespace

void DrawPartnerPage(App& app) {
  SeparatorWithText(UiPair("Bravo-Modus", "Bravo mode"));
  if (ImGui::Checkbox(UiPair("Als Bravo spielen (KI-Partner ist Alpha)", "Play as Bravo (AI partner is Alpha)"),
                      &app.partnerActive.bravo)) {
    SaveActiveState(app);
  }
  WrappedDimmedText(UiPair("Nur Einzelspieler. Im Spiel auch mit F9 bzw. im F4-Menü; gilt ab dem nächsten Laden.",
                           "Single player only. In game also F9 or the F4 menu; applies from the next load."));

  SeparatorWithText(UiPair("Ausrüstung des KI-Partners", "AI partner gear"));
  if (ImGui::Checkbox(UiPair("Eigene Ausrüstung verwenden", "Use custom gear"), &app.partnerActive.active)) {
    SaveActiveState(app);
  }
  WrappedDimmedText(
      UiPair("Wird sofort gespeichert; ein laufendes Spiel übernimmt die Auswahl nach etwa einer "
             "Sekunde (F6 = an/aus).",
             "Saved right away; a running game picks it up after about a second (F6 = on/off)."));
  if (app.iconsReady == 0) {
    WrappedDimmedText(UiPair("Vorschaubilder entstehen nach der Ersteinrichtung aus deinen Spieldateien.",
                             "Preview pictures are made from your game files after the first-time setup."));
  }

  PartnerEquipment& equipment = app.partnerEquipment;
  // The |= below evaluates its right side each time. With || a change in one picker would skip the
  // later ones, and they would vanish for that frame.
  bool changed = DrawGearPicker(app, UiPair("Maske", "Mask"), equipment.mask, kCatalogFirstMask, kCatalogMaskCount);
  changed |= DrawGearPicker(app, "Outfit", equipment.outfit, kCatalogFirstOutfit, kCatalogOutfitCount);
  changed |= DrawGearPicker(app, "Tattoo", equipment.tattoo, kCatalogFirstTattoo, kCatalogTattooCount);
  // One write after all three pickers, and none in frames without a change.
  if (changed) SavePartnerEquipment(equipment, ConfigFilePath(app.folders, L"partner-equipment.ini"));
}
