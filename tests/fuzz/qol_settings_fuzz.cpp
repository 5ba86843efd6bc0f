// The quality-of-life parser over arbitrary text: every switch stays 0 or 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "portable/qol_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Passed so that the parser's reporting also runs on the input; the messages themselves are not
  // checked.
  std::vector<std::string> problems;
  const QolSettings settings = ParseQolSettings(std::string_view(reinterpret_cast<const char*>(data), size), &problems);
  // The switches are listed by hand, so one added to the settings stays unchecked until it is
  // named here too.
  for (uint8_t byte : {settings.dialogzweig_fix, settings.mg_ansage_fix, settings.ausruestung_ladefix,
                       settings.splash_ueberspringen, settings.bildrate_60}) {
    if (byte > 1) std::abort();
  }
  return 0;
}
