#include "version_check.h"

// QZ7_DEFAULT_XEX_SHA256 and QZ7_MAIN_XEX_SHA256 come from the build configuration.
const ReleaseDigests& SupportedReleaseDigests() {
  static const ReleaseDigests digests{QZ7_DEFAULT_XEX_SHA256, QZ7_MAIN_XEX_SHA256};
  return digests;
}
