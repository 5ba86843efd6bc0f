/*
 * Draws the profiles page: the table of profiles, the field for a new one and the actions for the
 * selected one. The selection is an index into app.profiles, kept in App and checked before each
 * use, as the list can change. Creating, renaming and deleting write the list to disk at once, and
 * results the user should read go into app.profileMessage. Importing a save writes into the folder
 * of the selected profile's XUID and leaves the list alone.
 */
#include <imgui.h>

#include <string>

#include "../app/app.h"
#include "../app/edit_buffer.h"
#include "../shell/profiles_file.h"
#include "../shell/save_import.h"
#include "desktop_calls.h"
#include "imgui_compat.h"
#include "pages.h"
#include "text/ui_text.h"
#include "ui_widgets.h"

namespace {

// The name fields are edited as 16 bytes: at most 15 of text.
constexpr size_t kNameFieldSize = 16;

// The filter is pairs of label and pattern, each ended by a null. The list needs one more null at
// its end, which the literal's own terminator supplies.
constexpr wchar_t kSaveFilter[] = L"PROFILE_OPTIONS\0PROFILE_OPTIONS\0*.*\0*.*\0";
constexpr wchar_t kSaveDialogTitle[] = L"PROFILE_OPTIONS (...\\5D2C07F3\\00000001\\PROFILE_OPTIONS\\PROFILE_OPTIONS)";

float FontUnits(float count) { return count * ImGui::GetFontSize(); }

// Every change of the list is written at once; a written list may replace a file the
// start-up could not use.
void SaveProfiles(App& app) {
  // The flag is cleared only after a successful write; a failed one leaves the old file protected.
  if (SaveProfilesIni(app.profiles, ConfigFilePath(app.folders, L"profiles.ini"))) app.keepProfilesFile = false;
}

void DrawProfileTable(App& app) {
  constexpr ImGuiTableFlags kFlags = ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH;
  if (!ImGui::BeginTable("profiles", 3, kFlags, ImVec2(0.0f, FontUnits(10.0f)))) return;
  ImGui::TableSetupColumn(UiText(52));
  ImGui::TableSetupColumn(UiText(65));
  ImGui::TableSetupColumn("");
  ImGui::TableHeadersRow();
  for (int i = 0; i < static_cast<int>(app.profiles.size()); ++i) {
    const PlayerProfile& profile = app.profiles[i];
    ImGui::TableNextRow();
    // The row number is the identity, so two profiles with the same name can both be clicked.
    ImGui::PushID(i);
    ImGui::TableSetColumnIndex(0);
    if (ImGui::Selectable(profile.name.c_str(), i == app.selectedProfile, ImGuiSelectableFlags_SpanAllColumns)) {
      app.selectedProfile = i;
      // Selecting a row fills the rename field, cut to what it can hold: a name of 20 bytes
      // arrives as its first 15.
      SetEditBuffer(app.renameInput, std::string_view(profile.name).substr(0, kNameFieldSize - 1));
      app.profileMessage.clear();
    }
    ImGui::TableSetColumnIndex(1);
    ImGui::TextDisabled("%s", profile.xuid.c_str());
    ImGui::TableSetColumnIndex(2);
    if (profile.id == app.settings.slot1) {
      ImGui::TextUnformatted(UiText(23));
    } else if (profile.id == app.settings.slot2) {
      ImGui::TextUnformatted(UiText(24));
    }
    ImGui::PopID();
  }
  ImGui::EndTable();
}

void DrawNewProfile(App& app) {
  ImGui::SetNextItemWidth(FontUnits(12.0f));
  ImGui::InputTextWithHint("##new", UiText(52), app.newProfileName, kNameFieldSize);
  ImGui::SameLine();
  ImGui::BeginDisabled(app.newProfileName[0] == '\0');
  // The && creates a profile only on a click. A null result means none was added: the typed text
  // stays and nothing is written.
  if (ImGui::Button(UiText(49)) && CreateProfile(app.profiles, app.newProfileName) != nullptr) {
    app.newProfileName[0] = '\0';
    SaveProfiles(app);
  }
  ImGui::EndDisabled();
}

void ImportSaveInto(App& app, const PlayerProfile& profile) {
  std::wstring chosen;
  // Cancelling the dialog leaves the previous message and the save as they were.
  if (!Desktop().chooseFileToOpen(kSaveFilter, kSaveDialogTitle, L"", chosen)) return;
  std::wstring error;
  if (ImportSave(chosen, app.folders.profiles, profile.xuid, error)) {
    app.profileMessage = UiPair("Spielstand übernommen für ", "Save imported for ") + profile.name;
  } else {
    app.profileMessage = UiPair("Import fehlgeschlagen: ", "Import failed: ") + WideToUtf8(error);
  }
}

// `id` is a copy: removing the profile ends the one it came from.
void DeleteProfile(App& app, std::string id) {
  // A profile still assigned to a player is refused, as the slot would otherwise keep an id that
  // no longer exists.
  if (id == app.settings.slot1 || id == app.settings.slot2) {
    app.profileMessage = UiText(54);
    return;
  }
  RemoveProfile(app.profiles, id);
  SaveProfiles(app);
  // Removal shifts the later entries: after deleting index 1 of three, index 1 would be the former
  // third profile, and a further click would act on that one.
  app.selectedProfile = -1;
  app.profileMessage = UiText(66);
}

void DrawSelectedProfile(App& app) {
  // The caller has checked the index. The reference holds only as long as the list is unchanged,
  // which is why deleting is the last action in this function.
  PlayerProfile& profile = app.profiles[app.selectedProfile];
  ImGui::SetNextItemWidth(FontUnits(12.0f));
  ImGui::InputText("##rename", app.renameInput, kNameFieldSize);
  ImGui::SameLine();
  ImGui::BeginDisabled(app.renameInput[0] == '\0');
  if (ImGui::Button(UiText(50))) {
    const std::string name = ProfileRenameText(app.renameInput);
    // An empty result keeps the old name, so a profile cannot lose its name through this field.
    if (!name.empty()) profile.name = name;
    SaveProfiles(app);
  }
  ImGui::EndDisabled();

  ImGui::SameLine();
  if (ImGui::Button(UiPair("Spielstand importieren...", "Import save..."))) ImportSaveInto(app, profile);
  ShortDelayTooltip(UiPair("Wähle die Datei PROFILE_OPTIONS eines anderen Spielstands, z.B. aus dem content-Ordner "
                           "eines anderen Emulators (content\\<XUID>\\5D2C07F3\\00000001\\PROFILE_OPTIONS). Der alte "
                           "Spielstand bleibt als .bak erhalten.",
                           "Choose the PROFILE_OPTIONS file of another save, for example from another emulator's "
                           "content folder (content\\<XUID>\\5D2C07F3\\00000001\\PROFILE_OPTIONS). The old save is "
                           "kept as .bak."),
                    FontUnits(30.0f));

  ImGui::SameLine();
  if (ImGui::Button(UiText(51))) DeleteProfile(app, profile.id);
}

}  // namespace

void DrawProfilesPage(App& app) {
  SeparatorWithText(UiText(3));
  DrawProfileTable(app);
  DrawNewProfile(app);
  // Covers both -1 for no selection and an index past the end of a list that has become shorter.
  if (app.selectedProfile >= 0 && app.selectedProfile < static_cast<int>(app.profiles.size())) {
    DrawSelectedProfile(app);
  }
  if (!app.profileMessage.empty()) WrappedText(app.profileMessage.c_str());
  ImGui::Spacing();
  ImGui::TextDisabled("%s: %s", UiText(53), WideToUtf8(app.folders.profiles).c_str());
}
