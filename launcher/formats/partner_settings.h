#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The AI partner's options: partner-equipment.ini ([equipment]) and partner-active.ini
// ([state]), Windows profile files with CR LF lines.

// Customisation item identifiers; 0 is the game's own default gear.
struct PartnerEquipment {
  uint32_t mask = 0;
  uint32_t outfit = 0;
  uint32_t tattoo = 0;
};

struct PartnerActiveState {
  bool active = false;  // custom partner gear on
  bool bravo = false;   // play as Bravo
};

// "[equipment]", then mask, tattoo and outfit (in that order).
std::string FormatPartnerEquipment(const PartnerEquipment& equipment);
// "[state]", then active and bravo as 1 or 0.
std::string FormatPartnerActiveState(const PartnerActiveState& state);

// Leading blanks, an optional sign, then the digits up to the first other byte; no
// digits give 0, values above 4294967295 give 4294967295, a minus sign negates modulo 2^32.
uint32_t ParseUnsignedDecimal(std::string_view text);

// Whether the file's bytes end in a line without a line end that the profile functions
// cannot use: no comment, no closed section header, no "<key>=<value>" (a write cut off
// there). UTF-16 with its byte-order mark is read like the profile functions read it.
bool EndsInCutProfileLine(std::string_view bytes);
