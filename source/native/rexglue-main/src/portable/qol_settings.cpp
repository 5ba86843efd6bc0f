/*
 * Parses an ini text of on/off switches over built-in defaults. Each line loses its comment and is
 * split at the first '='; the key selects a byte of QolSettings, and the value is stored only when
 * it is a boolean word. A line that fails is reported and parsing goes on with the next one.
 */
#include "portable/qol_settings.h"

#include <fstream>

#include "formats/settings_text.h"

namespace {

constexpr size_t kChunkBytes = 4096;
constexpr size_t kTextLimit = 65535;

uint8_t* FieldOf(QolSettings& settings, std::string_view key) {
  if (key == "dialogzweig_fix") return &settings.dialogzweig_fix;
  if (key == "mg_ansage_fix") return &settings.mg_ansage_fix;
  if (key == "ausruestung_ladefix") return &settings.ausruestung_ladefix;
  if (key == "splash_ueberspringen") return &settings.splash_ueberspringen;
  if (key == "bildrate_60") return &settings.bildrate_60;
  return nullptr;
}

void AddProblem(std::vector<std::string>* problems, std::string_view prefix, std::string_view subject) {
  if (problems != nullptr) problems->push_back(std::string(prefix) + std::string(subject));
}

}  // namespace

std::string TrimLower(std::string_view text) { return AsciiLower(TrimWhitespace(text)); }

int ParseQolBool(std::string_view text) {
  // ParseBool answers with the fallback only for a word that is no boolean word.
  const bool with_true_fallback = ParseBool(text, true);
  // A known word gives the same answer under both fallbacks; an unknown one gives true, then
  // false.
  if (with_true_fallback != ParseBool(text, false)) return -1;
  return with_true_fallback ? 1 : 0;
}

QolSettings ParseQolSettings(std::string_view text, std::vector<std::string>* problems) {
  QolSettings settings;
  for (std::string_view line : SplitLines(text)) {
    const std::string_view cut = line.substr(0, line.find_first_of(";#"));
    const std::string trimmed = TrimLower(cut);
    // Section headers are skipped without being remembered, so a key counts the same under any
    // section. When a key is repeated, the last usable line wins.
    if (trimmed.empty() || trimmed.front() == '[') continue;
    const size_t equals = cut.find('=');
    if (equals == std::string_view::npos) {
      AddProblem(problems, "ohne '=': ", trimmed);
      continue;
    }
    const std::string key = TrimLower(cut.substr(0, equals));
    uint8_t* field = FieldOf(settings, key);
    if (field == nullptr) {
      AddProblem(problems, "unbekannter Schluessel: ", key);
      continue;
    }
    const int value = ParseQolBool(cut.substr(equals + 1));
    if (value < 0) {
      AddProblem(problems, "ungueltiger Wert: ", trimmed);
      continue;
    }
    *field = static_cast<uint8_t>(value);
  }
  return settings;
}

std::string ReadQolText(const std::filesystem::path& path) {
  std::string text;
  std::ifstream in(path, std::ios::binary);
  if (!in) return text;
  char chunk[kChunkBytes];
  while (true) {
    in.read(chunk, kChunkBytes);
    // A short last read sets the stream's fail state but still reports its bytes here; the next
    // read then yields 0 and ends the loop.
    const auto count = static_cast<size_t>(in.gcount());
    // Sixteen chunks make 65536 bytes, which is above the limit, so the seventeenth is read but
    // not appended.
    if (count == 0 || text.size() > kTextLimit) break;
    text.append(chunk, count);
  }
  return text;
}
