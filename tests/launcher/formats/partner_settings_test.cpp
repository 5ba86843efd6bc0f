/*
 * Checks the INI-style partner files from both sides: the exact text the two writers produce, and
 * the detection of a file that breaks off within its last line. The conversion of decimal text to
 * a 32-bit unsigned number is fixed as well.
 */
#include "formats/partner_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(PartnerSettings, FilesAreWrittenInTheirKeyOrderWithCrLf) {
  // The field order of the struct is not that of the file: 5 is the second field but is written
  // last, as outfit. The mask lies above the signed 32-bit range, so signed formatting would turn
  // it negative.
  EXPECT_EQ(FormatPartnerEquipment({3000000000u, 5, 0}), "[equipment]\r\nmask=3000000000\r\ntattoo=0\r\noutfit=5\r\n");
  EXPECT_EQ(FormatPartnerEquipment({}), "[equipment]\r\nmask=0\r\ntattoo=0\r\noutfit=0\r\n");
  EXPECT_EQ(FormatPartnerActiveState({true, false}), "[state]\r\nactive=1\r\nbravo=0\r\n");
  EXPECT_EQ(FormatPartnerActiveState({false, true}), "[state]\r\nactive=0\r\nbravo=1\r\n");
}

// Notepad's "Unicode" and its big-endian form, each with its byte-order mark.
std::string Utf16(std::string_view ascii, bool bigEndian) {
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    bytes += bigEndian ? '\0' : c;
    bytes += bigEndian ? c : '\0';
  }
  return bytes;
}

// An unended last line passes if it is a remark or has a name before an equals sign, so "bravo=1"
// counts as whole and "=5" does not.
TEST(PartnerSettings, ALastLineWithoutLineEndThatIsNoSettingIsACut) {
  struct Case {
    std::string text;
    bool cut;
  };
  const Case cases[] = {
      {"[state]\r\nactive=1\r\nbravo=1\r\n", false},
      {"[state]\r\nactive=1\r\nbravo=1", false},
      {"[state]\r\nactive=1\r\nbravo=1\r", false},
      {"[state]\r\nactive=1\r\n; a remark, cut", false},
      {"", false},
      {"[state]\r\nactive=1\r\nactiv", true},
      {"[equipment]\r\nmask=4026531841\r\ntatt", true},
      {"[equipment]\r\n=5", true},
      {"[equip", true},
      {"\xEF\xBB\xBF[sta", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EndsInCutProfileLine(c.text), c.cut) << c.text;
    for (bool bigEndian : {false, true}) {
      // Widening turns the three bytes of the UTF-8 mark into three ordinary characters, and that
      // line still has to count as cut.
      EXPECT_EQ(EndsInCutProfileLine(Utf16(c.text, bigEndian)), c.cut) << c.text << " UTF-16 " << bigEndian;
    }
  }
}

// A minus is applied in 32-bit arithmetic, so -5 wraps to 4294967296 - 5 = 4294967291. Digits too
// large for 32 bits give 4294967295 whatever the sign, which is why -4294967296 does not come out
// as 0. A blank after the sign leaves no number, hence 0.
TEST(PartnerSettings, UnsignedDecimalConversion) {
  struct Case {
    const char* text;
    uint32_t value;
  };
  const Case cases[] = {
      {"", 0},
      {"default", 0},
      {"42", 42},
      {" \t42", 42},
      {"+7", 7},
      {"12abc", 12},
      {"4294967295", 4294967295u},
      {"4294967296", 4294967295u},
      {"99999999999999999999999999", 4294967295u},
      {"-1", 4294967295u},
      {"-5", 4294967291u},
      {"-0", 0},
      {"-4294967296", 4294967295u},
      {"- 5", 0},
      {"3000000000", 3000000000u},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUnsignedDecimal(c.text), c.value) << c.text;
}

}  // namespace
