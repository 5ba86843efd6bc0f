#pragma once

#include <rex/ppc_context.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

// Who plays what: the human player and the AI partner in the game's player lists, read
// from guest memory only (no game code runs), for the role swap and the voice-over.

// The player's soldier: the word its link (+0x3EC) points to, minus 4; 0 when a word
// cannot be read or is 0.
uint32_t SoldierOfPlayer(uint8_t* base, uint32_t player);

// The soldiers of the first human and the first AI partner among the first 16 entries
// of the soldier list (0 when not found); true when both were found.
bool FindHumanAndPartnerSoldiers(uint8_t* base, uint32_t& human, uint32_t& partner);
// The first human player of the soldier list (the player, not its soldier); 0 when none.
uint32_t FirstHumanPlayer(uint8_t* base);
// The same over the player list, giving the player objects themselves.
bool FindHumanAndPartnerPlayers(uint8_t* base, uint32_t& human, uint32_t& partner);
// The voice object the voice-over code knows the soldier by; 0 when a link is missing.
uint32_t SoldierVoiceObject(uint8_t* base, uint32_t soldier);
// QZ7_CONTROL_SWAP_AUTO as a decimal number of seconds; -1 without the variable.
int ReadControlSwapAutoDelay();

// The switches of the role swap, each 0 or 1.
// Bravo mode in force: 1 while the human player plays the second character. Written
// only when the module loads and by the hotkey thread.
extern std::atomic<uint8_t> BravoMode;
// The saved Bravo-mode switch: what the user last chose.
extern std::atomic<uint8_t> BravoModeRequested;
// The AI partner wears the gear chosen in the launcher.
extern std::atomic<uint8_t> PartnerGearActive;
// Two or more human players were seen in the game's player list.
extern std::atomic<uint8_t> LocalCoopDetected;

// What the play observation and the screen hook saw.
// Last observation that found both a human's and the AI partner's soldier (TickCount).
extern std::atomic<uint64_t> LastInPlayTick;
// The guest memory base of the last observing hook; null before.
extern std::atomic<uint8_t*> ObservedGuestBase;
// Human soldier << 32 | partner soldier; 0 while the pair is incomplete.
extern std::atomic<uint64_t> SoldierPair;
// Counts the changes of SoldierPair.
extern std::atomic<uint32_t> SoldierPairRevision;

// QZ7_ONLINE_ROLE_ISOLATION and QZ7_LOCAL_COOP, read once.
bool OnlineRoleIsolation();
bool LocalCoopSwitch();

// The two hotkeys, as the bindings file names them; guarded by HotkeyBindingsMutex.
struct HotkeyBinding {
  uint32_t code;     // virtual key
  std::string name;  // as written in the bindings file
};
struct HotkeyBindingPair {
  HotkeyBinding bravo_mode;
  HotkeyBinding partner_gear;
};
extern std::mutex HotkeyBindingsMutex;
extern HotkeyBindingPair HotkeyBindings;

// partner-active.ini in the folder of the file QZ7_PARTNER_CONFIG names (the working
// folder when it names no folder); empty without the variable.
std::wstring PartnerActivePath();
// The full path of `path` for the profile-string functions; none, with the log line
// "<topic> file=<path> <outcome>: ..." naming their limit, when it is longer than they
// take (they would read or write a file of another name).
std::optional<std::wstring> ProfileFileOrLog(const std::wstring& path, const char* topic, const char* outcome);
// Saves PartnerGearActive ("active") and BravoModeRequested ("bravo") in section
// "state" of PartnerActivePath, both read under the lock of the save; true when saved
// or when there is no path.
bool WritePartnerActiveState();

// The switches as the module starts: all off in network co-op (`online_role_isolation`)
// and split screen (QZ7_LOCAL_COOP), which `coop` then names; else from
// partner-active.ini, where Bravo mode defaults to whether QZ7_PLAYER1_PAI exists (as
// without a path) and the partner gear to off.
struct SwitchesAtLoad {
  uint8_t bravo = 0;
  uint8_t partner_gear = 0;
  const char* coop = nullptr;  // "online" or "split screen": no hotkeys
};
SwitchesAtLoad ReadSwitchesAtLoad(bool online_role_isolation);

// The play observation of the game's frequent player-scope function: keeps
// ObservedGuestBase and, at most every 500 ms, LastInPlayTick, SoldierPair and
// LocalCoopDetected; true when this call observed.
bool ObserveHumanCoop(uint8_t* base);
void sub_82FAAC18(PPCContext& ctx, uint8_t* base);

// Role trace (QZ7_ROLE_TRACE) shared by the role-swap hooks.
bool IsRoleTraceEnabled();
// One player for the trace: its address with its class, index, roles and soldier.
std::string DescribePlayer(uint8_t* base, uint32_t player);
// With the trace, logs the first sight of each (label, caller); labels compare by
// identity, so each call site passes its own constant.
void LogCaller(const char* label, uint32_t caller, uint32_t value);
// Logs a lookup result when it changed for the label, caller, entity and argument, and
// the game's player list when that changed.
void LogPlayers(uint8_t* base, const char* label, uint32_t caller, uint32_t entity, uint32_t arg, uint32_t result,
                bool result_is_player);
// The thread that last ran the client soldier query (recorded while the quality-of-life
// gear fix is off); 0 before.
extern std::atomic<uint32_t> ClientThreadId;

// Player lookups: in Bravo mode the lookups that find the controlling player answer
// with the other player.
void sub_83428168(PPCContext& ctx, uint8_t* base);
void sub_832C2A30(PPCContext& ctx, uint8_t* base);
void sub_832C5340(PPCContext& ctx, uint8_t* base);
void sub_8342A750(PPCContext& ctx, uint8_t* base);
void sub_8342DE20(PPCContext& ctx, uint8_t* base);
void sub_83433CD8(PPCContext& ctx, uint8_t* base);
void sub_834278F8(PPCContext& ctx, uint8_t* base);
void sub_83132EF0(PPCContext& ctx, uint8_t* base);
void sub_832C8058(PPCContext& ctx, uint8_t* base);

// Front-end screens and the level HUD.
// The front end has pushed its start-game screen (and no other menu since).
extern std::atomic<bool> FrontEndStartGameFlag;
// The screen manager that last pushed the level HUD screen; 0 before and after a reset.
extern std::atomic<uint32_t> LevelHudManager;
// The printable name of a screen, at most 64 characters.
std::string ReadScreenName(uint8_t* base, uint32_t screen);
// The level HUD is the top screen of its manager (the player is in play, not in a menu).
bool Qz7LevelHudOnTop(uint8_t* base);
// Screen push.
void sub_830ABB10(PPCContext& ctx, uint8_t* base);

// Skin, mask, outfit and tattoo getters, asked for the other role with QZ7_SKIN_SWAP
// (all four) or, in Bravo mode, QZ7_SKIN_BRAVO (the skin).
void CallWithFlippedRole(PPCContext& ctx, uint8_t* base, const char* label, GuestFunction getter);
void sub_832EC0D8(PPCContext& ctx, uint8_t* base);
void sub_832F34A0(PPCContext& ctx, uint8_t* base);
void sub_832F43C0(PPCContext& ctx, uint8_t* base);
void sub_832F35C8(PPCContext& ctx, uint8_t* base);
