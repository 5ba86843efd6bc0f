#pragma once

#include <string>
#include <string_view>

// What a voice-over wave path or parameter name says: one-liner kind, mission line,
// the character folder and the speaker; and the pairs of mission events whose sides
// trade places in Bravo mode. Pure functions over bounded copies of guest text.

// One-liner kinds: -1 not a one-liner, 0 other, 1 pain or hit, 2 melee, 3 wounded.
// Path classifiers compare the path with A-Z turned into a-z.
int OnoPathKind(std::string_view path);
// A line under "/sound/vo/" in a subfolder that is not a one-liner nor one of the
// contextual, systemic or logic folders.
bool IsMissionVoPath(std::string_view path);
// "Alpha" for a path with "/alpha/", else "Bravo" for one with "/bravo/", else "unknown".
std::string_view VoPathRole(std::string_view path);
// The lower-case folder below the first folder under "/sound/vo/" of a mission path;
// empty when there is none.
std::string MissionVoSpeaker(std::string_view path);
// The one-liner kind of a voice parameter name (case-sensitive).
int OnoParameterKind(std::string_view name);
// The other side's event name of a mission voice-over pair (exact match); empty when
// the name has no counterpart.
std::string_view MissionVoCounterpart(std::string_view name);
