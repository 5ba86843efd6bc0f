// Player lookups with the roles swapped: in Bravo mode the lookups the game uses to find
// the controlling player answer with the other player; with QZ7_ROLE_TRACE they log who
// asked, what came back and the game's player list.

#include <windows.h>

#include <map>
#include <tuple>
#include <utility>

#include "qol/qol_fixes.h"
#include "role_observer/hooks.h"

using role_hooks::BravoModeOn;
using role_hooks::QueryKind;
using role_hooks::RoleTraceSwitch;

std::atomic<uint32_t> ClientThreadId{0};

namespace {

constexpr uint32_t kSpecialCaller = 0x833CD414;
constexpr uint32_t kRequeryKind = 2;
constexpr uint32_t kFlipStatus = 2;
constexpr uint32_t kRequeryStack = 2048;
constexpr uint32_t kStatusBelowStack = 1024;
constexpr size_t kQueryLines = 4096;

bool IsEntityCaller(uint32_t caller) { return caller == 0x832C52A4 || caller == 0x8342A77C || caller == 0x8342DE40; }

// The lookups' flags of this thread, bits of one thread-block word (every client soldier
// query sets and restores them).
enum LookupFlag : uintptr_t {
  kInEntityRequery = 1,        // an entity lookup re-asks a player-1 lookup
  kInClientSoldierQuery = 2,   // the game's client soldier query runs
  kSpecialCallerNested = 4,    // inside a client soldier query entered from kSpecialCaller
};
const qz7::ThreadWord lookup_scope;
uintptr_t LookupFlags() { return reinterpret_cast<uintptr_t>(lookup_scope.Get()); }
bool HasLookupFlag(LookupFlag flag) { return (LookupFlags() & flag) != 0; }
void SetLookupFlags(uintptr_t flags) { lookup_scope.Set(reinterpret_cast<void*>(flags)); }
// Requeries running on any thread: while 0, no thread is inside one, and the lookups
// need not ask their thread's scope.
std::atomic<uint32_t> requeries_running{0};

bool InEntityRequery() {
  return requeries_running.load(std::memory_order_relaxed) != 0 && HasLookupFlag(kInEntityRequery);
}

// Read once at load into plain globals, so the untraced lookups test a byte each.
const bool server_swap_switch = qz7::EnvPresent(L"QZ7_ROLE_SWAP_SERVER");
const bool client_swap_switch = qz7::EnvPresent(L"QZ7_CLIENT_SWAP_PLAYERS");

bool ServerSwapSwitch() { return server_swap_switch; }
bool ClientSwapSwitch() { return client_swap_switch; }

// The status word the game wrote says the other player may be asked for.
bool StatusAllowsFlip(uint8_t* base, uint32_t status) {
  return IsUsableGuestRange(base, status, 4) && GuestWordAt(base, status) == kFlipStatus;
}

uint32_t OtherIndex(uint8_t index) { return index == 0 ? 1 : 0; }

// Asks `lookup` (a player-1 hook) again on a copy of the registers, inside a requery,
// with the status word in the stack room given up; the player it returns when that is
// an AI partner, else 0.
template <typename SetArguments>
uint32_t RequeryPartner(PPCContext& ctx, uint8_t* base, GuestFunction lookup, SetArguments&& set_arguments) {
  const uint32_t status = ctx.r1.u32 - kStatusBelowStack;
  const uintptr_t outer = LookupFlags();
  SetLookupFlags(outer | kInEntityRequery);
  requeries_running.fetch_add(1, std::memory_order_relaxed);
  // A copy of the whole context: the lookup sees the entity lookup's own return address.
  const PPCContext done = qz7::CallGuest(ctx, base, lookup, kRequeryStack, static_cast<uint32_t>(ctx.lr),
                                         [&](PPCContext& call) { set_arguments(call, status); });
  requeries_running.fetch_sub(1, std::memory_order_relaxed);
  SetLookupFlags(outer);
  const uint32_t player = done.r3.u32;
  return IsUsableGuestRange(base, player, role_hooks::kPaiByte + 1) && GuestByteAt(base, player + role_hooks::kPaiByte) != 0
             ? player
             : 0;
}

// The entity query is of the kind the player-1 lookups answer.
bool WantsRequery(uint8_t* base, uint32_t query) {
  return IsUsableGuestRange(base, query + 0x10, 4) && QueryKind(base, query) == kRequeryKind;
}

// Trace of a lookup answering for an entity query.
void TraceQueryLookup(uint8_t* base, const char* label, uint32_t caller, uint32_t query, uint32_t result,
                      bool is_player) {
  LogPlayers(base, label, caller, query, QueryKind(base, query).value_or(0), result, is_player);
}

// The trace of a player-1 lookup, off the untraced path.
[[gnu::noinline]] void TracePlayerLookup(const char* hook, uint8_t* base, const char* label, uint32_t caller,
                                         uint32_t entity, uint8_t index, uint32_t player) {
  qz7::GuardHookWork(hook, [&] {
    LogCaller(label, caller, player);
    LogPlayers(base, label, caller, entity, index, player, true);
  });
}

// A soldier lookup of an entity query that is only traced.
void CallAndTraceSoldierQuery(PPCContext& ctx, uint8_t* base, const char* hook, const char* label, GuestFunction game) {
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  const uint32_t query = ctx.r3.u32;
  game(ctx, base);
  if (!IsRoleTraceEnabled()) return;
  qz7::GuardHookWork(hook, [&] { TraceQueryLookup(base, label, caller, query, ctx.r3.u32, false); });
}

std::string DescribeResult(uint8_t* base, uint32_t result, bool is_player) {
  if (is_player) return DescribePlayer(base, result);
  return fmt::format("{:08X} vt={:08X}", result, ReadUsableGuestWordOrZero(base, result));
}

// The player list text of the trace: up to 16 players of the registry's list.
std::string PlayerListText(uint8_t* base, uint32_t& context, uint32_t& list) {
  context = ReadUsableGuestWordOrZero(base, role_hooks::kPlayerRegistry);
  list = ReadUsableGuestWordOrZero(base, context + 0x34);
  const uint64_t begin = ReadUsableGuestWordOrZero(base, list + 0x78);
  const uint64_t end = ReadUsableGuestWordOrZero(base, list + 0x7C);
  std::string text;
  for (uint64_t at = begin; at != 0 && at < begin + 64 && at < end; at += 4) {
    text += ' ';
    text += DescribePlayer(base, ReadUsableGuestWordOrZero(base, static_cast<uint32_t>(at)));
  }
  return text;
}

// Keyed by the caller too: in Bravo mode one lookup answers its flipped callers and the
// others differently, which would otherwise log every turn.
class PlayerTrace {
 public:
  void Log(uint8_t* base, const char* label, uint32_t caller, uint32_t entity, uint32_t arg, uint32_t result,
           bool is_player) {
    std::lock_guard lock(mutex_);
    const Key key{label, caller, entity, arg};
    const auto found = results_.find(key);
    if (found != results_.end()) {
      if (found->second == result) return;
      found->second = result;
    } else if (results_.size() <= kQueryLines) {  // one key past the line limit is kept
      results_.emplace(key, result);
    }
    uint32_t context = 0;
    uint32_t list = 0;
    std::string text = PlayerListText(base, context, list);
    if (text != last_list_) {
      QZ7_LOG_WARN("QZ7_ROLE players context={:08X} list={:08X}:{}", context, list, text);
      last_list_ = std::move(text);
    }
    LogQuery(base, label, entity, arg, result, is_player);
  }

 private:
  using Key = std::tuple<const char*, uint32_t, uint32_t, uint32_t>;

  void LogQuery(uint8_t* base, const char* label, uint32_t entity, uint32_t arg, uint32_t result, bool is_player) {
    if (results_.size() > kQueryLines) return;
    QZ7_LOG_WARN("QZ7_ROLE {} entity={:08X} arg={} -> {}", label, entity, arg, DescribeResult(base, result, is_player));
  }

  std::mutex mutex_;
  std::map<Key, uint32_t> results_;
  std::string last_list_;
};

PlayerTrace& Players() {
  static PlayerTrace* const trace = new PlayerTrace;
  return *trace;
}

void RecordClientThread(uint32_t caller) {
  static qz7::LogBudget changes(64);
  const uint32_t thread = GetCurrentThreadId();
  const uint32_t last = ClientThreadId.load(std::memory_order_relaxed);
  if (thread != last && changes.Take()) {
    QZ7_LOG_WARN("QZ7_CLIENT_THREAD {} -> {} lr={:08X} bravo={}", last, thread, caller, BravoModeOn());
  }
  ClientThreadId.store(thread, std::memory_order_relaxed);
}

// Off the client soldier query's path, guarded as its own work.
[[gnu::noinline]] void RecordClientThreadGuarded(uint32_t caller) {
  qz7::GuardHookWork("sub_832C8058", [&] { RecordClientThread(caller); });
}

[[gnu::noinline]] void TraceSoldierQuery(uint8_t* base, uint32_t entity, uint32_t caller, uint32_t result,
                                         bool nested) {
  static qz7::BoundedKeySet<std::pair<uint32_t, uint32_t>, 512> seen;
  qz7::GuardHookWork("sub_832C8058", [&] {
    if (!seen.InsertNew({entity, caller})) return;
    QZ7_LOG_WARN(
        "QZ7_ROLE soldier_query_source entity={:08X} option={} caller={:08X} result={:08X} role_swap={} nested={}",
        entity, QueryKind(base, entity).value_or(0), caller, result, BravoModeOn(), nested);
  });
}

}  // namespace

const bool role_hooks::RoleTraceSwitch = qz7::EnvPresent(L"QZ7_ROLE_TRACE");

bool IsRoleTraceEnabled() { return RoleTraceSwitch; }

std::string DescribePlayer(uint8_t* base, uint32_t player) {
  if (!IsUsableGuestRange(base, player, 0x3DC)) return fmt::format("{:08X}", player);
  const uint32_t vtable = GuestWordAt(base, player);
  const uint32_t soldier = GuestWordAt(base, player + 0x3D8);
  const uint32_t data = ReadUsableGuestWordOrZero(base, soldier + 0x10);
  return fmt::format(
      "{:08X}[vt={:08X} slot2={:08X} index={} bot={} pai={} soldier={:08X} soldier_vt={:08X} soldier_data={:08X} "
      "data_vt={:08X}]",
      player, vtable, ReadUsableGuestWordOrZero(base, vtable + 8), GuestWordAt(base, player + 0x3CC),
      GuestByteAt(base, player + role_hooks::kBotByte), GuestByteAt(base, player + role_hooks::kPaiByte), soldier,
      ReadUsableGuestWordOrZero(base, soldier), data, ReadUsableGuestWordOrZero(base, data));
}

void LogCaller(const char* label, uint32_t caller, uint32_t value) {
  static qz7::BoundedKeySet<std::pair<const char*, uint32_t>, 4096> seen;
  if (!IsRoleTraceEnabled() || !seen.InsertNew({label, caller})) return;
  QZ7_LOG_WARN("QZ7_ROLE caller {} lr={:08X} -> {:08X}", label, caller, value);
}

void LogPlayers(uint8_t* base, const char* label, uint32_t caller, uint32_t entity, uint32_t arg, uint32_t result,
                bool result_is_player) {
  Players().Log(base, label, caller, entity, arg, result, result_is_player);
}

namespace {

// The swapping and traced work of the lookups, off the paths that only call the game.

[[gnu::noinline]] void SwapServerPlayerLookup(PPCContext& ctx, uint8_t* base) {
  static constexpr char kLabel[] = "player1_lookup";
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  const uint32_t context = ctx.r3.u32;
  const uint8_t index = ctx.r4.u8;
  const uint32_t status = ctx.r5.u32;
  __imp__sub_83428168(ctx, base);
  if (BravoModeOn() && ServerSwapSwitch() && (IsEntityCaller(caller) || InEntityRequery()) &&
      StatusAllowsFlip(base, status)) {
    const uint64_t stack = ctx.r1.u64;
    ctx.r3.u64 = context;
    ctx.r4.u64 = OtherIndex(index);
    ctx.r5.u64 = status;
    __imp__sub_83428168(ctx, base);
    ctx.r1.u64 = stack;
  }
  if (IsRoleTraceEnabled()) TracePlayerLookup("sub_83428168", base, kLabel, caller, context, index, ctx.r3.u32);
}

[[gnu::noinline]] void SwapClientPlayerLookup(PPCContext& ctx, uint8_t* base) {
  static constexpr char kLabel[] = "client_player1_lookup";
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  const uint8_t index = ctx.r3.u8;
  const uint32_t status = ctx.r4.u32;
  __imp__sub_832C2A30(ctx, base);
  const bool entity_caller = IsEntityCaller(caller);
  if (BravoModeOn() && (entity_caller || InEntityRequery())) {
    const uintptr_t scope = LookupFlags();
    const bool flip = (scope & kSpecialCallerNested) == 0 &&
                      ((entity_caller && ((scope & kInClientSoldierQuery) != 0 || ClientSwapSwitch())) ||
                       (scope & kInEntityRequery) != 0);
    if (flip && StatusAllowsFlip(base, status)) {
      const uint64_t stack = ctx.r1.u64;
      ctx.r3.u64 = OtherIndex(index);
      ctx.r4.u64 = status;
      __imp__sub_832C2A30(ctx, base);
      ctx.r1.u64 = stack;
    }
  }
  if (IsRoleTraceEnabled()) TracePlayerLookup("sub_832C2A30", base, kLabel, caller, 0, index, ctx.r3.u32);
}

[[gnu::noinline]] void RequeryClientPartner(PPCContext& ctx, uint8_t* base, uint32_t query) {
  if (BravoModeOn() && ctx.r3.u32 == 0 && !HasLookupFlag(kSpecialCallerNested) && WantsRequery(base, query)) {
    ctx.r3.u64 = RequeryPartner(ctx, base, sub_832C2A30, [](PPCContext& call, uint32_t status) {
      call.r3.u64 = 1;
      call.r4.u64 = status;
    });
  }
}

[[gnu::noinline]] void TraceClientEntityLookup(PPCContext& ctx, uint8_t* base) {
  static constexpr char kSoldierLabel[] = "client_player_entities(soldier)";
  static constexpr char kPlayerLabel[] = "client_player_entities(player)";
  static constexpr char kHook[] = "sub_832C5340";
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  const uint32_t query = ctx.r3.u32;
  qz7::GuardHookWork(kHook, [&] {
    LogCaller(HasLookupFlag(kInClientSoldierQuery) ? kSoldierLabel : kPlayerLabel, caller, query);
  });
  __imp__sub_832C5340(ctx, base);
  RequeryClientPartner(ctx, base, query);
  qz7::GuardHookWork(kHook, [&] {
    TraceQueryLookup(base, "client_player_entities_player", caller, query, ctx.r3.u32, true);
  });
}

[[gnu::noinline]] void SwapServerEntityLookup(PPCContext& ctx, uint8_t* base) {
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  const uint32_t query = ctx.r3.u32;
  __imp__sub_8342A750(ctx, base);
  if (ctx.r3.u32 == 0 && BravoModeOn() && ServerSwapSwitch() && WantsRequery(base, query)) {
    ctx.r3.u64 = RequeryPartner(ctx, base, sub_83428168, [query](PPCContext& call, uint32_t status) {
      call.r3.u64 = query;
      call.r4.u64 = 1;
      call.r5.u64 = status;
    });
  }
  if (!IsRoleTraceEnabled()) return;
  qz7::GuardHookWork("sub_8342A750", [&] {
    TraceQueryLookup(base, "player_entities_player", caller, query, ctx.r3.u32, true);
  });
}

}  // namespace

// The lookups test their switches before anything else and, when none asks for work,
// only call the game, so the untraced paths cost a few byte tests.

// The server's player-1 lookup (r4 the player index, r5 the status word; r3 on return the player).
QZ7_HOOK(83428168);
void sub_83428168(PPCContext& ctx, uint8_t* base) {
  if (!RoleTraceSwitch && !(server_swap_switch && BravoModeOn())) return __imp__sub_83428168(ctx, base);
  SwapServerPlayerLookup(ctx, base);
}

// The client's player-1 lookup (r3 the player index, r4 the status word; r3 on return the player).
QZ7_HOOK(832C2A30);
void sub_832C2A30(PPCContext& ctx, uint8_t* base) {
  const bool may_flip = BravoModeOn() && (IsEntityCaller(static_cast<uint32_t>(ctx.lr)) ||
                                          requeries_running.load(std::memory_order_relaxed) != 0);
  if (!RoleTraceSwitch && !may_flip) return __imp__sub_832C2A30(ctx, base);
  SwapClientPlayerLookup(ctx, base);
}

// The client's player lookup of an entity query (r3 the query; r3 on return the player or 0).
QZ7_HOOK(832C5340);
void sub_832C5340(PPCContext& ctx, uint8_t* base) {
  if (RoleTraceSwitch) return TraceClientEntityLookup(ctx, base);
  if (!BravoModeOn()) return __imp__sub_832C5340(ctx, base);
  const uint32_t query = ctx.r3.u32;
  __imp__sub_832C5340(ctx, base);
  if (ctx.r3.u32 == 0) RequeryClientPartner(ctx, base, query);
}

// The server's player lookup of an entity query (r3 the query; r3 on return the player or 0).
QZ7_HOOK(8342A750);
void sub_8342A750(PPCContext& ctx, uint8_t* base) {
  if (!RoleTraceSwitch && !(server_swap_switch && BravoModeOn())) return __imp__sub_8342A750(ctx, base);
  SwapServerEntityLookup(ctx, base);
}

// The soldier lookup of an entity query (r3 the query; r3 on return the soldier).
QZ7_HOOK(8342DE20);
void sub_8342DE20(PPCContext& ctx, uint8_t* base) {
  CallAndTraceSoldierQuery(ctx, base, __func__, "player_entities_soldier", __imp__sub_8342DE20);
}

// The splitter's soldier lookup of an entity query (r3 the query; r3 on return the soldier).
QZ7_HOOK(83433CD8);
void sub_83433CD8(PPCContext& ctx, uint8_t* base) {
  CallAndTraceSoldierQuery(ctx, base, __func__, "pmc_splitter_soldier", __imp__sub_83433CD8);
}

// The partner soldier lookup (r3 on return the soldier).
QZ7_HOOK(834278F8);
void sub_834278F8(PPCContext& ctx, uint8_t* base) {
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  const uint32_t argument = ctx.r3.u32;
  __imp__sub_834278F8(ctx, base);
  if (!IsRoleTraceEnabled()) return;
  qz7::GuardHookWork(__func__, [&] { LogPlayers(base, "get_partner_soldier", caller, argument, 0, ctx.r3.u32, false); });
}

// The partner player lookup (r3 on return the player).
QZ7_HOOK(83132EF0);
void sub_83132EF0(PPCContext& ctx, uint8_t* base) {
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  __imp__sub_83132EF0(ctx, base);
  if (!IsRoleTraceEnabled()) return;
  qz7::GuardHookWork(__func__, [&] { LogCaller("get_partner_player", caller, ctx.r3.u32); });
}

namespace {

// The game's client soldier query with this thread's flags set around it; the flags it
// found.
[[gnu::always_inline]] inline uintptr_t RunClientSoldierQuery(PPCContext& ctx, uint8_t* base, uint32_t caller) {
  void** const place = lookup_scope.Place();
  if (place == nullptr) [[unlikely]] {
    __imp__sub_832C8058(ctx, base);
    return 0;
  }
  const auto saved = reinterpret_cast<uintptr_t>(*place);
  const uintptr_t nested = caller == kSpecialCaller ? uintptr_t{kSpecialCallerNested} : 0;
  *place = reinterpret_cast<void*>(saved | kInClientSoldierQuery | nested);
  __imp__sub_832C8058(ctx, base);
  *place = reinterpret_cast<void*>(saved);
  return saved;
}

[[gnu::noinline]] void TraceClientSoldierQuery(PPCContext& ctx, uint8_t* base, uint32_t caller) {
  const uint32_t entity = ctx.r3.u32;
  const uintptr_t saved = RunClientSoldierQuery(ctx, base, caller);
  TraceSoldierQuery(base, entity, caller, ctx.r3.u32, (saved & kInClientSoldierQuery) != 0);
}

// Set once the quality-of-life gear fix is known to be on: the query need not record its
// thread, and its untraced calls take the paths below without asking the settings.
std::atomic<bool> load_fix_known_on{false};

// The query when the gear fix may be off or the trace is on: the fix is read here once.
[[gnu::noinline]] void ClientSoldierQuery(PPCContext& ctx, uint8_t* base) {
  static const bool load_fix = Qz7Qol().ausruestung_ladefix != 0;
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  if (load_fix) load_fix_known_on.store(true, std::memory_order_relaxed);
  if (!load_fix) RecordClientThreadGuarded(caller);
  if (RoleTraceSwitch) return TraceClientSoldierQuery(ctx, base, caller);
  if (!BravoModeOn()) return __imp__sub_832C8058(ctx, base);
  RunClientSoldierQuery(ctx, base, caller);
}

[[gnu::noinline]] void BravoClientSoldierQuery(PPCContext& ctx, uint8_t* base) {
  RunClientSoldierQuery(ctx, base, static_cast<uint32_t>(ctx.lr));
}

}  // namespace

// Only the Bravo-mode lookups and the trace read the flags of the query.
QZ7_HOOK(832C8058);
void sub_832C8058(PPCContext& ctx, uint8_t* base) {
  if (!load_fix_known_on.load(std::memory_order_relaxed) || RoleTraceSwitch) return ClientSoldierQuery(ctx, base);
  if (!BravoModeOn()) return __imp__sub_832C8058(ctx, base);
  BravoClientSoldierQuery(ctx, base);
}
