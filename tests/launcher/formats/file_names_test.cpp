/*
 * Checks two string helpers: one decides whether a name may be used for an entry in a folder, the
 * other cleans a path the user pasted.
 */
#include "formats/file_names.h"

#include <gtest/gtest.h>

namespace {

TEST(FileNames, AcceptsPlainNames) {
  // Near misses of the reserved device names: COM10 has two digits, LPT and com have none, and
  // nul2 has one too many. Bytes above 0x7F, as in "über.bin", are accepted.
  for (const char* name : {"Default.xex", "QZ7.Main.xex", "layout.toc", "a", "CONSOLE", "COM10", "LPT",
                           "nul2.txt", "über.bin", "com"}) {
    EXPECT_TRUE(IsSafeEntryName(name)) << name;
  }
}

TEST(FileNames, RefusesNamesThatLeaveOrAliasTheFolder) {
  // The explicit length keeps the NUL inside the string. Without it the literal would end at "a",
  // which is a valid name.
  const std::string withNul("a\0b", 3);
  // Device names are refused in either case and with any extension here, even with a blank before
  // the dot as in "COM1 .txt".
  for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                           std::string("a\\b"), std::string("c:x"), std::string("a<b"), std::string("a>b"),
                           std::string("a\"b"), std::string("a|b"), std::string("a?"), std::string("*"),
                           std::string("tab\there"), std::string("x\x7f"), withNul, std::string("trail."),
                           std::string("trail "), std::string("CON"), std::string("con.txt"),
                           std::string("Nul"), std::string("aux.tar.gz"), std::string("PRN"),
                           std::string("COM1"), std::string("com9.log"), std::string("LPT0"),
                           std::string("lpt3.x"), std::string("COM1 .txt")}) {
    EXPECT_FALSE(IsSafeEntryName(name)) << name;
  }
}

TEST(FileNames, PastedPathsLoseTheirBlanksAndQuotes) {
  EXPECT_EQ(TrimPastedPath("\"C:\\Games\\My Disc.iso\""), "C:\\Games\\My Disc.iso");
  EXPECT_EQ(TrimPastedPath(" \t\"D:\\x.iso\" \r\n"), "D:\\x.iso");
  EXPECT_EQ(TrimPastedPath("  D:\\in the middle\\x.iso  "), "D:\\in the middle\\x.iso");
  // Blanks inside the quotes go as well, so trimming has to continue after the quotes are removed.
  EXPECT_EQ(TrimPastedPath("\" D:\\x.iso \""), "D:\\x.iso");
  EXPECT_EQ(TrimPastedPath("\""), "");
  EXPECT_EQ(TrimPastedPath(""), "");
}

}  // namespace
