/*
 * Pairs each wording in English and German as compile-time constants, from which Text picks one
 * when drawing. Many of these strings also serve as Dear ImGui identifiers, so a change of wording
 * can affect more than the display.
 */
#pragma once

// The port menu's texts, in both languages: drawn by the menu's tabs and laid out by
// its font check.

namespace qz7menu {

// Initialisers go by position, English first; a swapped pair still compiles.
struct MenuText {
  const char* english;
  const char* german;
};

// Dear ImGui takes the window's identity from the part starting at "###", so both languages name
// the same window.
inline constexpr MenuText kWindowTitle{"Port menu###qz7menu", "Port-Menü###qz7menu"};
inline constexpr MenuText kPausedHint{
    "Game input is paused, the game keeps running (pause with Start first).",
    "Eingaben ans Spiel sind pausiert, das Spiel läuft weiter (vorher mit Start pausieren)."};
inline constexpr MenuText kGeneralTab{"General", "Allgemein"};
inline constexpr MenuText kPartnerTab{"Partner", "Partner"};
inline constexpr MenuText kNextStartTab{"Next start", "Ab Neustart"};
// The key is plain text here; the bind itself is made in Controller::Start, so the two must change
// together.
inline constexpr MenuText kResume{"Resume (F4)", "Weiterspielen (F4)"};

inline constexpr MenuText kMouseHeading{"Mouse", "Maus"};
inline constexpr MenuText kMouseSensitivity{"Mouse sensitivity", "Maus-Empfindlichkeit"};
inline constexpr MenuText kInvertMouse{"Invert mouse Y axis", "Maus Y-Achse umkehren"};
inline constexpr MenuText kGunsHeading{"Mounted guns", "Geschütze"};
// Slider and check box labels double as widget identifiers, so they must differ within a tab in
// each language.
inline constexpr MenuText kGunHorizontal{"Horizontal", "Horizontal"};
inline constexpr MenuText kGunVertical{"Vertical", "Vertikal"};
inline constexpr MenuText kInvertGun{"Invert gun Y axis", "Geschütz Y-Achse umkehren"};
inline constexpr MenuText kAudioHeading{"Audio", "Ton"};
inline constexpr MenuText kMuteAudio{"Mute audio", "Ton stumm"};
inline constexpr MenuText kKeysHint{
    "F2: direct mouse / stick mode   F3: performance overlay   F12: mark a bug spot",
    "F2: Maus direkt / Stick-Modus   F3: Leistungsanzeige   F12: Fehlerstelle markieren"};

inline constexpr MenuText kBravoMode{"Bravo mode", "Bravo-Modus"};
inline constexpr MenuText kBravoModeHint{"Applies from the next load (checkpoint, level).",
                                         "Gilt ab dem nächsten Laden (Checkpoint, Level)."};
inline constexpr MenuText kPartnerGear{"Custom gear for the AI partner", "Eigene Ausrüstung für den KI-Partner"};
inline constexpr MenuText kMaskHeading{"Mask", "Maske"};
inline constexpr MenuText kOutfitHeading{"Outfit", "Outfit"};
inline constexpr MenuText kTattooHeading{"Tattoo", "Tattoo"};

// `key` names the setting in the QoL lines and is never displayed; `fallback` is handed to
// GetQolBool with it.
struct NextStartSwitch {
  const char* key;
  bool fallback;
  MenuText text;
};

// The Next start tab and the layout check both loop over this table, so a new row is drawn and
// measured without further code.
inline constexpr NextStartSwitch kNextStartSwitches[] = {
    {"dialogzweig_fix", true, {"Dialogue branch fix", "Dialogzweig-Fix"}},
    {"mg_ansage_fix", true, {"Machine-gun callout fix", "MG-Ansage-Fix"}},
    {"ausruestung_ladefix", true, {"Equipment load fix", "Ausrüstungs-Ladefix"}},
    {"bildrate_60", false, {"60 FPS (experimental)", "60 FPS (experimentell)"}},
};
inline constexpr MenuText kMoreOptionsHint{"More options in the launcher.", "Weitere Optionen im Launcher."};

}  // namespace qz7menu
