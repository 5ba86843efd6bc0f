/*
 * Looks up interface texts in German or English. One static table holds both versions of each
 * text, and one language number shared by the lookups picks the version at the moment of the call.
 * Callers name a table text by its position (the controls page asks for 44, 45 and 47) or pass
 * both versions themselves through UiPair. Changing the language does not invalidate pointers
 * returned earlier, but they keep showing the old language until the text is asked for again.
 */
#include "ui_text.h"

#include <array>

namespace {

// The two versions of one text. UiText returns these pointers without a null test, so both have to
// be filled, even where the words are the same in both languages, as with "Name".
struct TextPair {
  const char* german;
  const char* english;
};

// Holds the number given to SetUiLanguage as it is. It starts at 0, so texts are German until a
// caller sets 1.
int uiLanguage = 0;

// The position in this array is the id. The numbers in the comments repeat it for the reader, and
// nothing checks them against the real position. An entry inserted or removed in the middle shifts
// the later ids and gives their callers other texts, so a new one belongs at the end, with the
// size raised from 74 to 75. A size raised without an entry still compiles and leaves a pair of
// null pointers; more entries than the size do not compile.
constexpr std::array<TextPair, 74> kUiTextTable = {{
    {"Hollowmere - Nativer PC-Port (Testversion)", "Hollowmere - Native PC port (test build)"},  // 0
    {"Spielen", "Play"},  // 1
    {"Einstellungen", "Settings"},  // 2
    {"Profile", "Profiles"},  // 3
    {"Hilfe", "Help"},  // 4
    {"Ersteinrichtung", "First-time setup"},  // 5
    // 6
    {"Dieser Port enthält keine Spieldaten. Bitte wähle deine eigene ISO von Hollowmere (Xbox 360, Europa, En/De/It). Die Spieldateien werden einmalig lokal entpackt (ca. 7,3 GB).",
     "This port contains no game data. Please select your own ISO of Hollowmere (Xbox 360, Europe, En/De/It). The game files are extracted locally once (about 7.3 GB)."},
    {"ISO-Datei", "ISO file"},  // 7
    {"Durchsuchen...", "Browse..."},  // 8
    {"Prüfen", "Check"},  // 9
    {"Installieren", "Install"},  // 10
    // 11
    {"Unterstützte Version erkannt (Europa, En/De/It).",
     "Supported version detected (Europe, En/De/It)."},
    // 12
    {"Diese Version wird nicht unterstützt. Der Port läuft nur mit der Europa-Version (En/De/It).",
     "This version is not supported. The port only runs with the Europe version (En/De/It)."},
    {"Entpacke Spieldateien...", "Extracting game files..."},  // 13
    {"Einrichtung abgeschlossen.", "Setup complete."},  // 14
    {"Abbrechen", "Cancel"},  // 15
    {"Freier Speicher auf dem Ziellaufwerk", "Free space on the target drive"},  // 16
    {"Einzelspieler", "Single player"},  // 17
    {"Splitscreen-Koop (2 Spieler, 1 PC)", "Split-screen co-op (2 players, 1 PC)"},  // 18
    {"Online/LAN-Koop: Spiel hosten", "Online/LAN co-op: host game"},  // 19
    {"Online/LAN-Koop: Spiel beitreten", "Online/LAN co-op: join game"},  // 20
    {"Spiel starten", "Start game"},  // 21
    {"Spiel läuft...", "Game is running..."},  // 22
    {"Spielerplatz 1", "Player slot 1"},  // 23
    {"Spielerplatz 2", "Player slot 2"},  // 24
    // 25
    {"Deine Netzwerkadresse (an den Mitspieler weitergeben)",
     "Your network address (give it to your partner)"},
    {"Adresse des Hosts", "Host address"},  // 26
    // 27
    {"Im Spiel Koop/Splitscreen wählen, Spieler 2 drückt Start. Welche Geräte zu welchem Spieler gehören, steht unten.",
     "Choose co-op/split screen in the game, player 2 presses Start. Which device belongs to which player is set below."},
    // 28
    {"Nur LAN oder virtuelles LAN (Hamachi, Tailscale, ZeroTier). Im Spiel: MISSIONEN > Xbox LIVE.",
     "LAN or virtual LAN only (Hamachi, Tailscale, ZeroTier). In the game: MISSIONS > Xbox LIVE."},
    {"Spiel-Korrekturen", "Game fixes"},  // 29
    {"Grafik", "Graphics"},  // 30
    {"Ton", "Audio"},  // 31
    {"Steuerung", "Controls"},  // 32
    {"Sprache", "Language"},  // 33
    {"Vollbild", "Fullscreen"},  // 34
    {"Fenstergröße", "Window size"},  // 35
    {"Auflösungs-Skalierung", "Resolution scale"},  // 36
    {"Bildfilter", "Output filter"},  // 37
    {"Anisotrope Filterung", "Anisotropic filtering"},  // 38
    {"VSync", "VSync"},  // 39
    {"60 FPS (experimentell)", "60 FPS (experimental)"},  // 40
    // 41
    {"Echte 60 Bilder pro Sekunde mit korrigiertem Spieltempo. Bekanntes Problem: gelegentlich bleibt ein Gegner in Deckung untätig.",
     "Real 60 frames per second with corrected game speed. Known issue: occasionally an enemy stays idle in cover."},
    {"Tonausgabe", "Audio output"},  // 42
    {"Stumm", "Mute"},  // 43
    {"Maus-Empfindlichkeit", "Mouse sensitivity"},  // 44
    {"Maus Y-Achse umkehren", "Invert mouse Y axis"},  // 45
    // 46
    {"Tastenbelegung: config/input-bindings.json. Im Spiel: F4 = Menü, F9 = Bravo-Modus, F6 = Partner-Ausrüstung.",
     "Key bindings: config/input-bindings.json. In game: F4 = menu, F9 = Bravo mode, F6 = partner gear."},
    {"Speichern", "Save"},  // 47
    {"Gespeichert.", "Saved."},  // 48
    {"Neues Profil", "New profile"},  // 49
    {"Umbenennen", "Rename"},  // 50
    {"Löschen", "Delete"},  // 51
    {"Name", "Name"},  // 52
    {"Spielstände", "Save games"},  // 53
    // 54
    {"Profil wird verwendet und kann nicht gelöscht werden.",
     "Profile is in use and cannot be deleted."},
    {"Log-Ordner öffnen", "Open log folder"},  // 55
    {"Logs für Fehlerbericht packen (ZIP)", "Pack logs for a bug report (ZIP)"},  // 56
    {"Liesmich öffnen", "Open readme"},  // 57
    {"Version", "Version"},  // 58
    {"Gilt ab dem nächsten Spielstart.", "Applies from the next game start."},  // 59
    {"Port-Menü", "Port menu"},  // 60
    {"Weiterspielen (F4)", "Resume (F4)"},  // 61
    {"Sofort wirksam", "Applies immediately"},  // 62
    {"Sprache des Launchers", "Launcher language"},  // 63
    {"Spielsprache (Text und Sprachausgabe)", "Game language (text and speech)"},  // 64
    {"XUID", "XUID"},  // 65
    // 66
    {"Die Spielstände bleiben im Ordner profiles erhalten.",
     "The save games stay in the profiles folder."},
    {"(kein Profil)", "(no profile)"},  // 67
    // 68
    {"Beim ersten Hosten fragt Windows nach der Firewall-Freigabe (privates Netzwerk, TCP 42124 + Spiel).",
     "When hosting for the first time Windows asks for firewall access (private network, TCP 42124 + game)."},
    {"Spiel wurde beendet.", "Game exited."},  // 69
    {"Spieldateien neu einrichten", "Set up game files again"},  // 70
    {"Spielordner", "Game folder"},  // 71
    {"Behebt Fehler des Originalspiels.", "Fixes bugs of the original game."},  // 72
    {"Log-ZIP erstellt", "Log ZIP created"},  // 73
}};

}  // namespace

// Takes the number unchecked: 7 is stored as 7, GetUiLanguage returns 7 and the texts are German.
void SetUiLanguage(int language) { uiLanguage = language; }

int GetUiLanguage() { return uiLanguage; }

const char* UiText(unsigned id) {
  // With 74 entries, 73 is the last valid id and 74 gives "?". Because id is unsigned, this one
  // comparison also catches a negative number converted on the call, which becomes a very large
  // one.
  if (id >= kUiTextTable.size()) return "?";
  // The language is read on each call, so a page that asks for its texts whenever it is drawn
  // follows a change at its next drawing.
  return uiLanguage == 1 ? kUiTextTable[id].english : kUiTextTable[id].german;
}

// Uses no id, so a text needed in one place can be added without touching the table. The chosen
// argument is returned uncopied and has to outlive the use of the result, which string literals
// do.
const char* UiPair(const char* german, const char* english) { return uiLanguage == 1 ? english : german; }
