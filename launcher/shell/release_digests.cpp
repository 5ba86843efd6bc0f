#include "version_check.h"

// QZ7_DEFAULT_XEX_SIZE, QZ7_DEFAULT_XEX_SHA256, QZ7_MAIN_XEX_SIZE and QZ7_MAIN_XEX_SHA256
// come from the build configuration.
const ReleaseIdentity& SupportedRelease() {
  static const ReleaseIdentity release{{QZ7_DEFAULT_XEX_SIZE, QZ7_DEFAULT_XEX_SHA256},
                                       {QZ7_MAIN_XEX_SIZE, QZ7_MAIN_XEX_SHA256}};
  return release;
}
