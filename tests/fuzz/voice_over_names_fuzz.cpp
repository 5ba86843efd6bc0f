// The voice-over classifiers over arbitrary bytes: kinds stay in -1..3, the role is one
// of its three texts, and a speaker or a one-liner kind never comes with the other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "portable/voice_over_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const int path_kind = OnoPathKind(text);
  const int parameter_kind = OnoParameterKind(text);
  if (path_kind < -1 || path_kind > 3 || parameter_kind < -1 || parameter_kind > 3) std::abort();
  const std::string_view role = VoPathRole(text);
  if (role != "Alpha" && role != "Bravo" && role != "unknown") std::abort();
  const bool mission = IsMissionVoPath(text);
  if (mission && path_kind >= 0) std::abort();
  if (!MissionVoSpeaker(text).empty() && !mission) std::abort();
  const std::string_view counterpart = MissionVoCounterpart(text);
  if (!counterpart.empty() && MissionVoCounterpart(counterpart) != text) std::abort();
  return 0;
}
