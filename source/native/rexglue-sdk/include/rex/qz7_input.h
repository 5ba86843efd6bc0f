#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "rex/export.h"

// Optional entry points of the runtime for the main module's mouse aim and mouse-steered
// mounted guns. The module looks each up by name (GetProcAddress on rexruntime.dll) and
// goes without it when it is missing; these are the types of both sides.

extern "C" {
// Delivers the mouse motion (counts, x to the right, y downwards) gathered since the
// last call and clears it; non-zero when it delivered. `key` names the consumer.
using RexQz7MouseConsumeV1 = int (*)(uint32_t key, float* dx, float* dy);
// The index of the local user who has mouse and keyboard (1: the second user).
using RexQz7MnkUserV1 = int (*)();
// Sets the injected stick deflection, each axis in -1 .. 1; (0, 0) ends it.
using RexQz7StickPulseV1 = void (*)(float x, float y);
// Called with the polling caller's guest return address: opens its poll scope and
// returns a token; called with the token: restores the scope before it.
using RexQz7StickPollScopeV1 = uint32_t (*)(uint32_t caller_or_token);
}

inline constexpr char kRexQz7MouseConsumeV1[] = "rex_qz7_mouse_consume_v1";
inline constexpr char kRexQz7MnkUserV1[] = "rex_qz7_mnk_user_v1";
inline constexpr char kRexQz7StickPulseV1[] = "rex_qz7_stick_pulse_v1";
inline constexpr char kRexQz7StickPollScopeV1[] = "rex_qz7_stick_poll_scope_v1";

// Test controls of the stand-in's entries (present in both builds of the stand-in; the
// build without the entries exports only these).
namespace rex::qz7_input_test {

// Adds motion for the next consume (sums saturate at the limits of int32).
REX_API void AddMouseMotion(int32_t dx, int32_t dy);
// While set, consume answers 0 and keeps the motion.
REX_API void SetConsumeAnswersZero(bool zero);
REX_API void SetMouseKeyboardUser(int user);
// The keys consume was called with, in order.
REX_API std::vector<uint32_t> ConsumeKeys();
// Every pulse set, in order.
REX_API std::vector<std::pair<float, float>> Pulses();
// Every scope call: {argument, returned token}, in order.
REX_API std::vector<std::pair<uint32_t, uint32_t>> ScopeCalls();
// No motion, user 0, consume answering, nothing recorded.
REX_API void Reset();

}  // namespace rex::qz7_input_test
