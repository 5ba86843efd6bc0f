#pragma once

#include <string>
#include <string_view>

// Whether one name taken from a disc image or a content package may become one
// component of a local path under the target folder. Refused: empty names, "." and
// "..", control bytes, / \ : < > " | ? *, a trailing dot or blank, and the Windows
// device names (CON, PRN, AUX, NUL, COM0-9, LPT0-9) with any extension, in any case.
bool IsSafeEntryName(std::string_view name);

// A path as the user pasted it, without the blanks around it and the double quotes of
// Explorer's "Copy as path" (no Windows path holds a double quote).
std::string TrimPastedPath(std::string_view text);
