#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The environment the game host is started with: a filtered copy of the launcher's own
// environment with the launcher's variables on top.

// Variable name to value. std::wstring compares plain UTF-16 code units (the shorter of
// two names first when one is a prefix of the other), which is the block's sort order.
using LauncherEnvironment = std::map<std::wstring, std::wstring>;

// Set in every single-player start: they switch on the role-swap features.
inline constexpr std::array<std::wstring_view, 7> BravoModeSwitches = {
    L"QZ7_LOOK_SWAP",         L"QZ7_CONTROL_SWAP",    L"QZ7_PLAYER1_PAI", L"QZ7_VO_GAMESTATE_SWAP",
    L"QZ7_VO_SOURCE_SWAP",    L"QZ7_AI_ALPHA_OUTFIT", L"QZ7_SKIN_BRAVO",
};

// The only inherited "QZ7_" variables handed on to the host.
inline constexpr std::array<std::wstring_view, 5> PassThroughVariables = {
    L"QZ7_TEST_KEY_FILE", L"QZ7_PORT_MENU_TEST", L"QZ7_MSR_THREAD_LOCAL", L"QZ7_PROFILE_WRITE_TRACE",
    L"QZ7_READBACK_POLICY_FILE",
};

// The "name=value" entries of an environment block up to its empty entry; a null block
// has none.
std::vector<std::wstring> SplitEnvironmentBlock(const wchar_t* block);

// The block for the host: the inherited entries without "QZ7_" names (except the
// pass-through ones), "FPSTEST_" names and SDL_AUDIO_DRIVER (all tests case-sensitive;
// names may begin with "="), then `launcher` replacing same-named values; each entry
// "name=value" and a zero unit in name order, one more zero unit at the end.
std::wstring BuildEnvironmentBlock(const std::vector<std::wstring>& inherited, const LauncherEnvironment& launcher);
