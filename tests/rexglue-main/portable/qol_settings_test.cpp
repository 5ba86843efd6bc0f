/*
 * Tests a forgiving parser for lines of the form key = value. A line that is not blank, a comment
 * or a section either sets one of five switches or adds a message to the problem list, quoted
 * trimmed and in lower case. Unset switches keep their defaults, and for a repeated key the last
 * usable value counts. A separate reader supplies the text from disk.
 */
#include "portable/qol_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/temp_dir.h"

namespace {

struct Parsed {
  // In the order Parse fills them; an empty text gives the defaults 1, 1, 1, 0, 0.
  std::array<int, 5> bytes;
  std::vector<std::string> problems;
};

Parsed Parse(std::string_view text) {
  Parsed parsed;
  const QolSettings settings = ParseQolSettings(text, &parsed.problems);
  parsed.bytes = {settings.dialogzweig_fix, settings.mg_ansage_fix, settings.ausruestung_ladefix,
                  settings.splash_ueberspringen, settings.bildrate_60};
  return parsed;
}

TEST(QolSettingsParser, LinesSetTheirSwitchesOrNameTheirProblem) {
  struct Case {
    const char* text;
    std::array<int, 5> bytes;
    std::vector<std::string> problems;
  };
  // The first '=' splits a line, so "an = aus" is one value and is refused. A byte order mark
  // stays joined to the first key and makes it unknown: dialogzweig_fix keeps 1 although its line
  // says aus, while the next line still counts.
  const Case cases[] = {
      {"", {1, 1, 1, 0, 0}, {}},
      {"  DialogZweig_Fix  =  AUS ; old", {0, 1, 1, 0, 0}, {}},
      {"mg_ansage_fix =", {1, 1, 1, 0, 0}, {"ungueltiger Wert: mg_ansage_fix ="}},
      {"Bildrate_60 ja", {1, 1, 1, 0, 0}, {"ohne '=': bildrate_60 ja"}},
      {"Extra_Schalter = an", {1, 1, 1, 0, 0}, {"unbekannter Schluessel: extra_schalter"}},
      {" = an", {1, 1, 1, 0, 0}, {"unbekannter Schluessel: "}},
      {"Dialogzweig_Fix = an = aus", {1, 1, 1, 0, 0}, {"ungueltiger Wert: dialogzweig_fix = an = aus"}},
      {"[fixes]\n\n   \n# mg_ansage_fix = aus\n; bildrate_60 = an", {1, 1, 1, 0, 0}, {}},
      {"mg_ansage_fix = off\r\nbildrate_60 = YES\r\n", {1, 0, 1, 0, 1}, {}},
      {"\xEF\xBB\xBF"
       "dialogzweig_fix = aus\nausruestung_ladefix = nein",
       {1, 1, 0, 0, 0},
       {"unbekannter Schluessel: \xEF\xBB\xBF"
        "dialogzweig_fix"}},
      {"splash_ueberspringen = on", {1, 1, 1, 1, 0}, {}},
      {"bildrate_60 = an\nbildrate_60 = aus", {1, 1, 1, 0, 0}, {}},
      {"dialogzweig_fix = 0 # no line feed at all", {0, 1, 1, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed parsed = Parse(c.text);
    EXPECT_EQ(parsed.bytes, c.bytes);
    EXPECT_EQ(parsed.problems, c.problems);
  }
}

TEST(QolSettingsParser, BadLinesNeverStopTheParse) {
  // The word ein sets bildrate_60 to 1, and the unusable vielleicht after it leaves that 1 in
  // place.
  const Parsed parsed = Parse("what\nmg_ansage_fix = aus\nfoo = 1\nbildrate_60 = ein\nbildrate_60 = vielleicht");
  EXPECT_EQ(parsed.bytes, (std::array<int, 5>{1, 0, 1, 0, 1}));
  EXPECT_EQ(parsed.problems, (std::vector<std::string>{"ohne '=': what", "unbekannter Schluessel: foo",
                                                       "ungueltiger Wert: bildrate_60 = vielleicht"}));
  // The problem list is optional: with null the messages are dropped.
  EXPECT_EQ(ParseQolSettings("what", nullptr).dialogzweig_fix, 1);
}

TEST(QolSettingsParser, BooleanWordsInAnyCase) {
  for (const char* word : {"1", "an", "ON", "Ja", "ein", "TRUE", "yes", " an\t"})
    EXPECT_EQ(ParseQolBool(word), 1) << word;
  for (const char* word : {"0", "AUS", "off", "False", "nein", "NO"}) EXPECT_EQ(ParseQolBool(word), 0) << word;
  for (const char* word : {"", "2", "jein", "an an"}) EXPECT_EQ(ParseQolBool(word), -1) << word;
  // The literals are split because B and b are hex digits and would join the escape before them.
  // Bytes from 0x80 up are not ASCII letters and stay unchanged.
  EXPECT_EQ(TrimLower(" \t\xC3\x84"
                      "Bc\r\n"),
            "\xC3\x84"
            "bc");
}

TEST(QolSettingsFile, ReadsAtMostTheFirst65536Bytes) {
  fixtures::TempDir dir;
  // 4464 bytes more than the cap, so the reader has to cut.
  const std::string big(70000, 'x');
  ASSERT_TRUE(fixtures::WriteFile(dir / "big.ini", big));
  EXPECT_EQ(ReadQolText(dir / "big.ini").size(), 65536u);
  ASSERT_TRUE(fixtures::WriteFile(dir / "small.ini", "bildrate_60 = an\n"));
  EXPECT_EQ(ReadQolText(dir / "small.ini"), "bildrate_60 = an\n");
  // A missing file reads like an empty one, which parses to the defaults.
  EXPECT_EQ(ReadQolText(dir / "missing.ini"), "");
}

}  // namespace
