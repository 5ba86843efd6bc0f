/*
 * Checks the text round trip of a settings file held as a list of lines: split, test for damage,
 * drop unusable lines, read or set a switch by key, join again. The functions work on a plain
 * QolLines vector, so the order and spelling of untouched lines survive an edit. Reading and
 * setting both act on the first line that matches a key, which keeps them consistent when a key
 * appears twice. The last test runs the real configuration file through the same calls.
 */
#include "formats/qol_lines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

TEST(QolLines, SplitDropsOneCarriageReturnAndKeepsEmptyLines) {
  EXPECT_EQ(SplitQolLines("a = an\nb = aus\n"), (QolLines{"a = an", "b = aus"}));
  EXPECT_EQ(SplitQolLines("a = an\r\n\r\n; note\r\nlast"), (QolLines{"a = an", "", "; note", "last"}));
  EXPECT_EQ(SplitQolLines("x\r\r\n"), (QolLines{"x\r"}));
  EXPECT_TRUE(SplitQolLines("").empty());
  EXPECT_EQ(JoinQolLines({"[fixes]", "", "a = an"}), "[fixes]\r\n\r\na = an\r\n");
  EXPECT_EQ(JoinQolLines({}), "");
  // LF lines come back with CR LF, same lines in the same order.
  EXPECT_EQ(JoinQolLines(SplitQolLines("# c\nk = 1\n\nz")), "# c\r\nk = 1\r\n\r\nz\r\n");
}

TEST(QolLines, ALineHoldingANulIsNoTextLine) {
  // The explicit length 29 carries the NULs into the string; built from the bare literal it would
  // end at the first one. Two whole lines remain, and the unterminated last line goes too, because
  // of its NUL.
  EXPECT_EQ(SplitQolLines(std::string("a = an\r\n\0\0\0\r\nb = aus\r\nc\0 = an", 29)), (QolLines{"a = an", "b = aus"}));
  // The first line kept starts the saved text, so it carries no byte-order mark either.
  const QolLines behindDropped = SplitQolLines(std::string("U\0\n\xEF\xBB\xBF[x]\n", 10));
  EXPECT_EQ(behindDropped, QolLines{"[x]"});
  EXPECT_EQ(SplitQolLines(JoinQolLines(behindDropped)), behindDropped);
}

TEST(QolLines, DamagedTextHoldsANulOrSettingLinesWithoutAKnownKey) {
  struct Case {
    std::string text;
    bool damaged;
  };
  // An unterminated last line without an equals sign counts as damage even behind a good setting,
  // while the same "mg_ans" followed by CR LF does not. A cut value or a cut remark passes, since
  // neither can be told from a finished line.
  const Case cases[] = {
      {"", false},
      {"\xEF\xBB\xBF# all defaults\r\n[fixes]\r\n\r\n", false},
      {"extra = an\r\nMG_Ansage_Fix = aus", false},
      {"bildrate_60", true},
      {"extra = an\r\nhello", true},
      {"\xFF\xFE" + std::string("b\0i\0l\0d\0", 8), true},
      {std::string("dialogzweig_fix = aus\r\n\0\0", 25), true},
      // A write cut off in the last line.
      {"dialogzweig_fix = aus\r\nmg_ans", true},
      {"dialogzweig_fix = aus\r\n = an", true},
      {"dialogzweig_fix = aus\r\nmg_ansage_fix = a", false},
      {"dialogzweig_fix = aus\r\n# a remark, cu", false},
      {"dialogzweig_fix = aus\r\nmg_ans\r\n", false},
      {"\xEF\xBB\xBF# only a remark", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDamagedQolText(c.text), c.damaged) << c.text;
}

TEST(QolLines, OnlyLinesAReaderCanUseAreKept) {
  QolLines lines = {"[fixes]", "", "  # note", "extra = an", "GIF89a\x01\x02 no settings", "mg_ans", "\x7F\xFE",
                    " = an", "dialogzweig_fix\t= aus", "k\x1B = an"};
  KeepValidQolLines(lines);
  EXPECT_EQ(lines, (QolLines{"[fixes]", "", "  # note", "extra = an", "dialogzweig_fix\t= aus"}));

  // The first line kept starts the saved text, so it carries no byte-order mark.
  QolLines behindDropped = {"\x01", "\xEF\xBB\xBF= a mark was its key", "\xEF\xBB\xBFk = an", "\xEF\xBB\xBFz = an"};
  // The first line goes for its control byte and the second because nothing but a mark stands
  // before its equals sign. "k = an" thus becomes the first line and loses its mark; the line
  // after it keeps its own.
  KeepValidQolLines(behindDropped);
  EXPECT_EQ(behindDropped, (QolLines{"k = an", "\xEF\xBB\xBFz = an"}));
}

TEST(QolLines, GetReadsTheFirstMatchingSettingLine) {
  const QolLines lines = {
      "[Fixes]",
      "  ; dialogzweig_fix = aus",
      " # mg_ansage_fix = aus",
      "\tDialogZweig_Fix\t=  Nein ",
      "dialogzweig_fix = ja",
      "mg_ansage_fix = an # remark",
      "bildrate_60=YES",
      "splash_ueberspringen",
      "[ausruestung_ladefix = aus]",
  };
  // Keys match without regard to case or surrounding blanks, and the earlier "Nein" wins over the
  // later "ja".
  EXPECT_FALSE(GetQolBool(lines, "dialogzweig_fix", true));
  // A remark behind the value is part of the value, which then is no bool word.
  EXPECT_TRUE(GetQolBool(lines, "mg_ansage_fix", true));
  EXPECT_FALSE(GetQolBool(lines, "mg_ansage_fix", false));
  EXPECT_TRUE(GetQolBool(lines, "bildrate_60", false));
  EXPECT_FALSE(GetQolBool(lines, "splash_ueberspringen", false));
  EXPECT_TRUE(GetQolBool(lines, "ausruestung_ladefix", true));
  EXPECT_TRUE(GetQolBool({}, "bildrate_60", true));
}

TEST(QolLines, SetReplacesOnlyTheFirstMatchingLine) {
  QolLines lines = {"[qol]", "# Bildrate_60 = an", "Bildrate_60=aus", "bildrate_60 = an"};
  SetQolBool(lines, "bildrate_60", true);
  // The whole line is rewritten with the key as the caller spells it. The remark above is passed
  // over and the duplicate below stays, which GetQolBool never reaches.
  EXPECT_EQ(lines, (QolLines{"[qol]", "# Bildrate_60 = an", "bildrate_60 = an", "bildrate_60 = an"}));
  SetQolBool(lines, "bildrate_60", false);
  EXPECT_EQ(lines[2], "bildrate_60 = aus");
  EXPECT_EQ(lines[3], "bildrate_60 = an");

  QolLines other = {"  mg_ansage_fix = on ; trailing", "[section]"};
  SetQolBool(other, "mg_ansage_fix", false);
  SetQolBool(other, "dialogzweig_fix", true);
  // Replacing a line loses its indentation and trailing remark; a key that is not found is
  // appended at the very end, here behind "[section]".
  EXPECT_EQ(other, (QolLines{"mg_ansage_fix = aus", "[section]", "dialogzweig_fix = an"}));
}

TEST(QolLines, ShippedFileHoldsTheDefaults) {
  const char* source = std::getenv("QZ7_TEST_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  // Binary mode keeps CR LF untranslated, which the comparison with the joined text depends on.
  std::ifstream in(std::string(source) + "/launcher/dist/config/quality-of-life.ini", std::ios::binary);
  ASSERT_TRUE(in);
  std::ostringstream text;
  text << in.rdbuf();
  const QolLines lines = SplitQolLines(text.str());
  EXPECT_EQ(JoinQolLines(lines), text.str()) << "every line ends in CR LF";
  // A missing key or unreadable value would return the fallback, so trying both fallbacks makes
  // one of the two rounds fail.
  for (bool fallback : {false, true}) {
    EXPECT_TRUE(GetQolBool(lines, "dialogzweig_fix", fallback));
    EXPECT_TRUE(GetQolBool(lines, "mg_ansage_fix", fallback));
    EXPECT_TRUE(GetQolBool(lines, "ausruestung_ladefix", fallback));
    EXPECT_FALSE(GetQolBool(lines, "splash_ueberspringen", fallback));
    EXPECT_FALSE(GetQolBool(lines, "bildrate_60", fallback));
  }
}

}  // namespace
