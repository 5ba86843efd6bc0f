/*
 * Draws the launcher's settings page anew in every frame: each section reads its values from App,
 * shows them in widgets and writes a change straight back into app.settings or app.qolLines. A
 * change only raises settingsDirty here; the button at the bottom is what calls SaveAllSettings.
 * Settings kept as strings are turned into a list index for drawing and back into a string when an
 * entry is picked. The game language selector and the game fixes are left out until the data they
 * edit has been loaded.
 */
#include <imgui.h>

#include <algorithm>
#include <cstdio>

#include "../app/app.h"
#include "../formats/qol_lines.h"
#include "imgui_compat.h"
#include "key_binding_editor.h"
#include "pages.h"
#include "text/ui_text.h"
#include "ui_widgets.h"

namespace {

struct WindowSize {
  int width;
  int height;
};
// The sizes on offer, not a limit on the setting: a stored size that is missing here still shows
// as the preview, with no entry highlighted.
constexpr WindowSize kWindowSizes[] = {{1280, 720}, {1600, 900}, {1920, 1080}, {2560, 1440}, {3840, 2160}};

// The stored values. An entry's index must match its label in kPresentEffectLabels and the number
// chosen for it in DrawGraphics: 0 bilinear, 1 cas, 2 fsr.
constexpr const char* kPresentEffects[] = {"bilinear", "cas", "fsr"};
constexpr const char* kPresentEffectLabels[] = {"Bilinear", "AMD CAS", "AMD FSR"};

// One switch in the QoL lines, found by `key`, with its label and tooltip in both languages. Dear
// ImGui derives a checkbox's identity from its label, so the labels must differ within each
// language.
struct GameFix {
  const char* key;
  const char* germanLabel;
  const char* englishLabel;
  const char* germanTip;
  const char* englishTip;
};
constexpr GameFix kGameFixes[] = {
    {"dialogzweig_fix", "Dialogzweig-Fix", "Dialogue branch fix",
     "Manche Dialoge wählen im Original eine unpassende Variante und bleiben dann stumm (z.B. Outskirts Auto, "
     "Church, Barrio).",
     "Some dialogues pick an unsuitable variant in the original and stay silent (e.g. Outskirts car, Church, "
     "Barrio)."},
    {"mg_ansage_fix", "MG-Ansage-Fix", "Machine-gun callout fix",
     "Outskirts Auto: Alpha am Geschütz ruft sich im Original selbst die MG-Warnung zu. Mit dem Fix ruft Bravo.",
     "Outskirts car: in the original Alpha on the gun warns himself about the machine gun. With the fix Bravo calls "
     "it."},
    {"ausruestung_ladefix", "Ausrüstungs-Ladefix", "Equipment load fix",
     "Lädt fehlende Körper-/Outfit-Ressourcen beider Figuren nach Spawn und Laden nach.",
     "Reloads missing body/outfit resources of both characters after spawning and loading."},
};

// Sizes given as multiples of the font height keep their proportions when the font is scaled: 14
// units are 252 pixels with an 18 pixel font.
float FontUnits(float count) { return count * ImGui::GetFontSize(); }

void Tooltip(const char* text) { ShortDelayTooltip(text, FontUnits(30.0f)); }

// A drop-down list of fixed entries; true when one was picked.
// 14 F wide, or wider when an entry would not fit beside the arrow.
bool ListOf(const char* label, int& shown, const char* const* entries, int count) {
  float width = FontUnits(14.0f);
  // What the box needs besides the text: padding on both sides and the square arrow button. With
  // an 18 pixel font and frame padding of 4 by 3 this is 8 + 24 = 32, so an entry wider than 220
  // pixels widens the 252 pixel list.
  const float around = 2.0f * ImGui::GetStyle().FramePadding.x + ImGui::GetFrameHeight();
  for (int i = 0; i < count; ++i) width = std::max(width, ImGui::CalcTextSize(entries[i]).x + around);
  ImGui::SetNextItemWidth(width);
  return ImGui::Combo(label, &shown, entries, count);
}

void DrawLanguages(App& app) {
  SeparatorWithText(UiText(33));
  const char* languages[] = {"Deutsch", "English"};
  // A stored language other than "en" shows as Deutsch, and is rewritten only when an entry is
  // picked.
  int shown = app.settings.language == "en" ? 1 : 0;
  if (ListOf(UiText(63), shown, languages, 2)) {
    app.settings.language = shown == 1 ? "en" : "de";
    // The launcher's own texts are switched at once, without waiting for a save.
    SetUiLanguage(shown == 1 ? 1 : 0);
    app.settingsDirty = true;
  }
  if (app.bindingsLoaded) DrawGameLanguageSelector(app);
}

void DrawWindowSize(App& app) {
  LauncherSettings& settings = app.settings;
  // Large enough for two ints of 11 characters each, the " x " and the terminator, 26 bytes in
  // all.
  char preview[32];
  std::snprintf(preview, sizeof preview, "%d x %d", settings.window_width, settings.window_height);
  ImGui::SetNextItemWidth(FontUnits(14.0f));
  // BeginCombo returns false while the list is closed, and EndCombo may be called only after it
  // returned true.
  if (!ImGui::BeginCombo(UiText(35), preview)) return;
  for (const WindowSize& size : kWindowSizes) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%d x %d", size.width, size.height);
    if (ImGui::Selectable(entry, size.width == settings.window_width && size.height == settings.window_height)) {
      settings.window_width = size.width;
      settings.window_height = size.height;
      app.settingsDirty = true;
    }
  }
  ImGui::EndCombo();
}

void DrawGraphics(App& app) {
  LauncherSettings& settings = app.settings;
  SeparatorWithText(UiText(30));
  if (ImGui::Checkbox(UiText(34), &settings.fullscreen)) app.settingsDirty = true;
  DrawWindowSize(app);

  ImGui::SetNextItemWidth(FontUnits(14.0f));
  if (ImGui::SliderInt(UiText(36), &settings.resolution_scale, 1, 3, "%dx")) app.settingsDirty = true;

  // An unknown effect name falls back to index 0 and shows as Bilinear; the stored string stays as
  // it is until the user picks an entry.
  int effect = settings.present_effect == "cas" ? 1 : settings.present_effect == "fsr" ? 2 : 0;
  if (ListOf(UiText(37), effect, kPresentEffectLabels, 3)) {
    settings.present_effect = kPresentEffects[effect];
    app.settingsDirty = true;
  }

  // Built in every frame so that the first entry follows the UI language. The setting holds the
  // list index itself, not the factor: 0 is off, 3 is "4x" and 5 is "16x". Reordering the entries
  // would change the meaning of values already stored.
  const char* anisotropic[] = {UiPair("Aus", "Off"), "1x", "2x", "4x", "8x", "16x"};
  if (ListOf(UiText(38), settings.anisotropic, anisotropic, 6)) app.settingsDirty = true;

  if (ImGui::Checkbox(UiText(39), &settings.vsync)) app.settingsDirty = true;

  const char* accuracy[] = {UiPair("Ausgewogen (schneller)", "Balanced (faster)"),
                            UiPair("Genau (langsamer)", "Exact (slower)")};
  // Only "exact" selects the second entry; other values show as balanced.
  int exact = settings.readback == "exact" ? 1 : 0;
  if (ListOf(UiPair("Bildgenauigkeit", "Image accuracy"), exact, accuracy, 2)) {
    settings.readback = exact == 1 ? "exact" : "balanced";
    app.settingsDirty = true;
  }
  Tooltip(
      UiPair("Wie die GPU-Ergebnisse an das Spiel zurückgegeben werden. Falls schwarze Blöcke oder falsche "
             "Helligkeit auftreten: \"Genau\" wählen.",
             "How GPU results are returned to the game. If black blocks or wrong brightness appear, choose "
             "\"Exact\"."));

  if (ImGui::Checkbox(UiText(40), &settings.fps60)) app.settingsDirty = true;
  ImGui::Indent();
  WrappedText(kColorAmber, UiText(41));
  ImGui::Unindent();
}

void DrawAudioAndGame(App& app) {
  LauncherSettings& settings = app.settings;
  SeparatorWithText(UiText(31));
  const char* backends[] = {"WASAPI", "DirectSound"};
  int directSound = settings.audio_backend == "directsound" ? 1 : 0;
  if (ListOf(UiText(42), directSound, backends, 2)) {
    settings.audio_backend = directSound == 1 ? "directsound" : "wasapi";
    app.settingsDirty = true;
  }
  if (ImGui::Checkbox(UiText(43), &settings.mute)) app.settingsDirty = true;

  SeparatorWithText(UiPair("Spiel", "Game"));
  if (ImGui::Checkbox(UiPair("Alle Story-Missionen und Kapitel freischalten", "Unlock all story missions and chapters"),
                      &settings.unlock_missions)) {
    app.settingsDirty = true;
  }
  Tooltip(UiPair("Einzelspieler und Splitscreen. Der echte Fortschritt im Spielstand bleibt unverändert.",
                 "Single player and split screen. The real progress in the save stays unchanged."));
  if (ImGui::Checkbox(UiPair("Alle Masken, Outfits und Tattoos sofort kaufbar (ohne Rang/Story)",
                             "All masks, outfits and tattoos buyable right away (no rank/story)"),
                      &settings.cosmetics_buyable)) {
    app.settingsDirty = true;
  }
  Tooltip(
      UiPair("Nur kosmetisch: Die Gegenstände erscheinen im Laden und kosten weiterhin Geld; nichts wird "
             "geschenkt.",
             "Cosmetic only: the items show up in the shop and still cost money; nothing is given away."));
}

void DrawGameFixes(App& app) {
  SeparatorWithText(UiText(29));
  WrappedDimmedText(UiText(72));
  for (const GameFix& fix : kGameFixes) {
    // A local copy for the checkbox to edit; SetQolBool writes to the lines only after a click, so
    // merely drawing the page does not set a key.
    bool on = GetQolBool(app.qolLines, fix.key, true);
    if (ImGui::Checkbox(UiPair(fix.germanLabel, fix.englishLabel), &on)) {
      SetQolBool(app.qolLines, fix.key, on);
      app.settingsDirty = true;
    }
    Tooltip(UiPair(fix.germanTip, fix.englishTip));
  }
}

}  // namespace

void DrawSettingsPage(App& app) {
  DrawLanguages(app);
  DrawGraphics(app);
  DrawAudioAndGame(app);
  if (app.qolLoaded) DrawGameFixes(app);
  ImGui::Spacing();
  // A height of 0 lets Dear ImGui fit the button to its text. The save result is drawn after this
  // call, so it can reflect the save in the same frame.
  if (ImGui::Button(UiText(47), ImVec2(FontUnits(8.0f), 0.0f))) app.SaveAllSettings();
  ImGui::SameLine();
  DrawSaveResult(app);
}
