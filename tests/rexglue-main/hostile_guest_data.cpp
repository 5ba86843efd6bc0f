/*
 * Tells the hostile-data fixtures which hooks to call and which guest bytes each may change. The
 * fixtures walk Hooks(), program and count each hook's translation double by its address, and call
 * the hook through its function pointer. For a byte that then differs from the snapshot they ask
 * the hook's predicate, which works out the permitted places again from the registers at the call
 * and from memory as it was before it. The look swap's places can't be worked out that way, so the
 * broken-objects fixture records them in a shared list while it builds its objects. StageAreas()
 * gives that fixture the further areas whose builders add objects and staged calls.
 */
#include "rexglue-main/hostile_guest_data.h"

namespace hostile {

// A MayWrite is a plain function pointer and can capture nothing, so the test's layout reaches
// LookSwapWrites through this global. BrokenObjects appends to it while it builds and clears it in
// its destructor; without the clearing, addresses of one test's objects would stay permitted in
// the next test of the process.
std::vector<std::pair<uint32_t, uint32_t>> look_swap_words;

namespace {

// The first comparison keeps the subtraction from wrapping for an address below begin. With begin
// 0x40600020 and size 8, 0x40600027 gives 7 and is inside, while 0x40600028 gives 8 and is
// outside. A size of 0 contains no address. The size has 64 bits so that a difference of two guest
// addresses can be passed without being cut.
bool InRange(uint32_t address, uint32_t begin, uint64_t size) { return address >= begin && address - begin < size; }

// The game time object's mode, rate and previous tick, its settings record's two frame
// limits and the client settings' interpolation flag.
bool GameTimeWrites(const PPCContext& ctx, const GuestSnapshot& before, uint32_t address) {
  // The low half of the register is the guest address: a round may set the upper 32 bits to ones,
  // and the fields must still be found at the same place.
  const uint32_t object = ctx.r3.u32;
  // Read from the snapshot, not from live memory, so that the pointer is the one the hook found
  // even if the call has changed it since. Where object + 44 lies outside the snapshot's windows,
  // Word gives 0.
  const uint32_t settings = before.Word(object + 44);
  return InRange(address, object + 40, 4) || InRange(address, object + 48, 4) || InRange(address, object + 56, 4) ||
         InRange(address, settings + 32, 8) || address == before.Word(0x840BF59C) + 162;
}

// The entries of the timeline's entry range, whose times the halving moves.
bool TimelineEntryWrites(const PPCContext& ctx, const GuestSnapshot& before, uint32_t address) {
  // The range's bounds are two words of the object in r3, begin at 760 and end at 764. Both come
  // from the copy taken before the call, so a hook can't widen its own permission by changing
  // them.
  const uint32_t begin = before.Word(ctx.r3.u32 + 760);
  // The end is exclusive: begin 0x40600100 and end 0x40600140 give a size of 0x40, so 0x4060013F
  // is the last byte permitted. If neither bound can be read, both are 0 and the range is empty.
  return InRange(address, begin, uint64_t{before.Word(ctx.r3.u32 + 764)} - begin);
}

// The timer's ticks, rate and tick length, which the rate hook rescales.
bool TimerRateWrites(const PPCContext& ctx, const GuestSnapshot&, uint32_t address) {
  // The fields lie in the object itself, so the snapshot isn't needed. For r3 = 0x40600200 the
  // permitted bytes are 0x40600200 to 0x40600207 and 0x40600220 to 0x40600223; a change between
  // them fails the test.
  return InRange(address, ctx.r3.u32, 8) || InRange(address, ctx.r3.u32 + 32, 4);
}

// The group list word of the mission entity's customize data ([[entity + 16] + 16] + 12),
// which the look swap replaces in a scavenge apply and puts back in its next one outside
// Bravo mode.
bool ScavengeGroupListWrites(const PPCContext& ctx, const GuestSnapshot& before, uint32_t address) {
  // Two pointers are followed from the entity, each as it stood before the call. A step that
  // leaves the windows yields 0 and the walk goes on from there without faulting, so garbage in r3
  // needs no check of its own.
  const uint32_t data = before.Word(before.Word(ctx.r3.u32 + 16) + 16);
  return InRange(address, data + 12, 4);
}

// The look swap's writes of the broken-objects test (look_swap_words).
bool LookSwapWrites(const PPCContext&, const GuestSnapshot&, uint32_t address) {
  // The registers play no part here: every hook with this predicate may change any recorded range,
  // whichever object it was called on. Ranges recorded twice or overlapping do no harm, as the
  // first hit decides.
  for (const auto& [begin, size] : look_swap_words) {
    if (InRange(address, begin, size)) return true;
  }
  // Also the answer for an empty list, so on garbage alone, without the broken objects, these
  // hooks may change nothing.
  return false;
}

// The heads-up node's first track and its flag byte, which the machine-gun callout fix
// sets when it gives the node the remembered track.
bool CalloutSwapWrites(const PPCContext& ctx, const GuestSnapshot& before, uint32_t address) {
  // The word r4 points to is an address 12 bytes into the node: 0x4060010C means a node at
  // 0x40600100, with its flag byte at 0x40600140. An unreadable r4 gives 0 - 12 = 0xFFFFFFF4, from
  // which the sums wrap to addresses near 0; no snapshot window lies there, so nothing is
  // permitted.
  const uint32_t node = before.Word(ctx.r4.u32) - 12;
  // The word at node + 40 is itself a pointer, and the four bytes it leads to are permitted, not
  // the pointer. The flag is a single byte, hence the plain equality.
  return InRange(address, before.Word(node + 40), 4) || address == node + 64;
}

// An entry that gives only name, function and address takes the defaults of Hook: exactly one call
// of its translation and no changed guest byte. The pair 1, 2 admits a second call and 0, 1 admits
// none. The address must be that of the hook's translation, since the call count is read from the
// double found by it. Tests call the hooks in this order within a round, so an earlier hook's
// writes are what a later one reads.
const Hook kHooks[] = {
    {"sub_83428168", sub_83428168, 0x83428168, 1, 2}, {"sub_832C2A30", sub_832C2A30, 0x832C2A30, 1, 2},
    {"sub_832C5340", sub_832C5340, 0x832C5340}, {"sub_8342A750", sub_8342A750, 0x8342A750},
    {"sub_8342DE20", sub_8342DE20, 0x8342DE20}, {"sub_83433CD8", sub_83433CD8, 0x83433CD8},
    {"sub_834278F8", sub_834278F8, 0x834278F8}, {"sub_83132EF0", sub_83132EF0, 0x83132EF0},
    {"sub_832C8058", sub_832C8058, 0x832C8058}, {"sub_832EC0D8", sub_832EC0D8, 0x832EC0D8},
    {"sub_832F34A0", sub_832F34A0, 0x832F34A0}, {"sub_832F43C0", sub_832F43C0, 0x832F43C0},
    {"sub_832F35C8", sub_832F35C8, 0x832F35C8}, {"sub_830ABB10", sub_830ABB10, 0x830ABB10},
    {"sub_82FAAC18", sub_82FAAC18, 0x82FAAC18},
    {"sub_83F33C50", sub_83F33C50, 0x83F33C50, 1, 1, LookSwapWrites}, {"sub_84005168", sub_84005168, 0x84005168},
    {"sub_82F7C0B0", sub_82F7C0B0, 0x82F7C0B0}, {"sub_8313DE78", sub_8313DE78, 0x8313DE78, 1, 1, LookSwapWrites},
    {"sub_830064E8", sub_830064E8, 0x830064E8}, {"sub_830A0CC0", sub_830A0CC0, 0x830A0CC0},
    {"sub_83004BD0", sub_83004BD0, 0x83004BD0}, {"sub_83006B38", sub_83006B38, 0x83006B38},
    {"sub_8311B0E0", sub_8311B0E0, 0x8311B0E0, 1, 1, ScavengeGroupListWrites},
    {"sub_831593F0", sub_831593F0, 0x831593F0, 1, 1, LookSwapWrites},
    {"sub_83179468", sub_83179468, 0x83179468}, {"sub_830DF688", sub_830DF688, 0x830DF688},
    {"sub_83301E48", sub_83301E48, 0x83301E48}, {"sub_83303230", sub_83303230, 0x83303230},
    {"sub_82F7E2B8", sub_82F7E2B8, 0x82F7E2B8}, {"sub_834D14C8", sub_834D14C8, 0x834D14C8},
    {"sub_834D1650", sub_834D1650, 0x834D1650}, {"sub_834D2960", sub_834D2960, 0x834D2960},
    {"sub_834DD438", sub_834DD438, 0x834DD438}, {"sub_834DD5C8", sub_834DD5C8, 0x834DD5C8},
    {"sub_834C95B8", sub_834C95B8, 0x834C95B8}, {"sub_834D83E8", sub_834D83E8, 0x834D83E8},
    {"sub_82F7A610", sub_82F7A610, 0x82F7A610}, {"sub_82E73440", sub_82E73440, 0x82E73440},
    {"sub_82EED220", sub_82EED220, 0x82EED220, 1, 1, GameTimeWrites}, {"sub_82EE7028", sub_82EE7028, 0x82EE7028, 1, 1, TimerRateWrites},
    {"sub_82EE7048", sub_82EE7048, 0x82EE7048}, {"sub_82EE70B8", sub_82EE70B8, 0x82EE70B8},
    {"sub_82EE70F0", sub_82EE70F0, 0x82EE70F0}, {"sub_83A24E20", sub_83A24E20, 0x83A24E20},
    {"sub_82DEA590", sub_82DEA590, 0x82DEA590}, {"sub_82DE9028", sub_82DE9028, 0x82DE9028},
    {"sub_82F72A80", sub_82F72A80, 0x82F72A80}, {"sub_82F60010", sub_82F60010, 0x82F60010},
    {"sub_82FF3F10", sub_82FF3F10, 0x82FF3F10}, {"sub_82FF3FB0", sub_82FF3FB0, 0x82FF3FB0},
    {"sub_830733D8", sub_830733D8, 0x830733D8}, {"sub_82FBDC28", sub_82FBDC28, 0x82FBDC28},
    {"sub_83A568F0", sub_83A568F0, 0x83A568F0},
    {"sub_82FBD948", sub_82FBD948, 0x82FBD948}, {"sub_82FBD970", sub_82FBD970, 0x82FBD970},
    {"sub_82FBDBC8", sub_82FBDBC8, 0x82FBDBC8}, {"sub_82FBFC70", sub_82FBFC70, 0x82FBFC70},
    {"sub_82FBFD28", sub_82FBFD28, 0x82FBFD28}, {"sub_82FBE8D0", sub_82FBE8D0, 0x82FBE8D0},
    {"sub_82DA6198", sub_82DA6198, 0x82DA6198}, {"sub_82E5C2F8", sub_82E5C2F8, 0x82E5C2F8, 1, 1, CalloutSwapWrites},
    {"sub_830E4F38", sub_830E4F38, 0x830E4F38}, {"sub_832F13C8", sub_832F13C8, 0x832F13C8},
    {"sub_832E8958", sub_832E8958, 0x832E8958, 1, 2}, {"sub_82FAB258", sub_82FAB258, 0x82FAB258},
    {"sub_832F3F28", sub_832F3F28, 0x832F3F28},       {"sub_832EE030", sub_832EE030, 0x832EE030, 0, 1},
    {"sub_834ABB58", sub_834ABB58, 0x834ABB58},
    {"sub_82CBC970", sub_82CBC970, 0x82CBC970}, {"sub_832279A0", sub_832279A0, 0x832279A0},
    {"sub_83396DF0", sub_83396DF0, 0x83396DF0}, {"sub_82E300E0", sub_82E300E0, 0x82E300E0},
    {"sub_83870960", sub_83870960, 0x83870960}, {"sub_83870680", sub_83870680, 0x83870680},
    {"sub_8386BAF8", sub_8386BAF8, 0x8386BAF8}, {"sub_838A2920", sub_838A2920, 0x838A2920},
    {"sub_8386FF30", sub_8386FF30, 0x8386FF30}, {"sub_82E2E8F8", sub_82E2E8F8, 0x82E2E8F8},
    {"sub_83870188", sub_83870188, 0x83870188}, {"sub_8386E750", sub_8386E750, 0x8386E750},
    {"sub_83868B30", sub_83868B30, 0x83868B30}, {"sub_8386AFF8", sub_8386AFF8, 0x8386AFF8},
    {"sub_838A6780", sub_838A6780, 0x838A6780}, {"sub_82EF54C8", sub_82EF54C8, 0x82EF54C8, 1, 1, TimelineEntryWrites},
    {"sub_82EF5178", sub_82EF5178, 0x82EF5178, 1, 1, TimelineEntryWrites}, {"sub_82EF4D20", sub_82EF4D20, 0x82EF4D20, 1, 1, TimelineEntryWrites},
    {"sub_82EF5818", sub_82EF5818, 0x82EF5818, 1, 1, TimelineEntryWrites}, {"sub_83036FE0", sub_83036FE0, 0x83036FE0, 1, 1, TimelineEntryWrites},
    {"sub_82D50290", sub_82D50290, 0x82D50290}, {"sub_82FC4368", sub_82FC4368, 0x82FC4368},
    {"sub_83234888", sub_83234888, 0x83234888}, {"sub_834A4560", sub_834A4560, 0x834A4560},
    {"sub_83227438", sub_83227438, 0x83227438}, {"sub_83497DF0", sub_83497DF0, 0x83497DF0},
    {"sub_830A54C0", sub_830A54C0, 0x830A54C0}, {"sub_8349E4C0", sub_8349E4C0, 0x8349E4C0},
    {"sub_83227B30", sub_83227B30, 0x83227B30}, {"sub_832D87F8", sub_832D87F8, 0x832D87F8},
    {"sub_832D8550", sub_832D8550, 0x832D8550},
    {"sub_82D57A70", sub_82D57A70, 0x82D57A70}, {"sub_82D5FB88", sub_82D5FB88, 0x82D5FB88},
    {"sub_82D67760", sub_82D67760, 0x82D67760}, {"sub_833C87B8", sub_833C87B8, 0x833C87B8},
    {"sub_82D409B0", sub_82D409B0, 0x82D409B0},
    {"sub_82E61968", sub_82E61968, 0x82E61968}, {"sub_82F70C00", sub_82F70C00, 0x82F70C00},
    {"sub_82E55158", sub_82E55158, 0x82E55158}, {"sub_82F86A48", sub_82F86A48, 0x82F86A48},
    {"sub_82FFEE60", sub_82FFEE60, 0x82FFEE60},
    {"sub_83323F50", sub_83323F50, 0x83323F50}, {"sub_83321E20", sub_83321E20, 0x83321E20},
    {"sub_83356FA0", sub_83356FA0, 0x83356FA0}, {"sub_83350AB0", sub_83350AB0, 0x83350AB0},
    {"sub_83357CC8", sub_83357CC8, 0x83357CC8}, {"sub_82E247F8", sub_82E247F8, 0x82E247F8},
    {"sub_832AC558", sub_832AC558, 0x832AC558}, {"sub_82E5D630", sub_82E5D630, 0x82E5D630},
    {"sub_82E581C8", sub_82E581C8, 0x82E581C8}, {"sub_8335AE00", sub_8335AE00, 0x8335AE00},
    {"sub_82E56538", sub_82E56538, 0x82E56538}, {"sub_8313A170", sub_8313A170, 0x8313A170},
    {"sub_830733E0", sub_830733E0, 0x830733E0},
    {"sub_8323EB20", sub_8323EB20, 0x8323EB20}, {"sub_832405A0", sub_832405A0, 0x832405A0},
    {"sub_8323F850", sub_8323F850, 0x8323F850}, {"sub_8323EC58", sub_8323EC58, 0x8323EC58},
    {"sub_8323FDF8", sub_8323FDF8, 0x8323FDF8}, {"sub_83A34EE0", sub_83A34EE0, 0x83A34EE0},
    {"sub_83A34F80", sub_83A34F80, 0x83A34F80}, {"sub_8323EAA0", sub_8323EAA0, 0x8323EAA0},
    {"sub_82D4FC68", sub_82D4FC68, 0x82D4FC68}, {"sub_82D4F320", sub_82D4F320, 0x82D4F320},
    {"sub_82D517A8", sub_82D517A8, 0x82D517A8}, {"sub_82D51880", sub_82D51880, 0x82D51880},
    {"sub_83037550", sub_83037550, 0x83037550}, {"sub_83037508", sub_83037508, 0x83037508},
    {"sub_832A4EA0", sub_832A4EA0, 0x832A4EA0}, {"sub_832A5198", sub_832A5198, 0x832A5198},
    {"sub_833390C0", sub_833390C0, 0x833390C0}, {"sub_83339288", sub_83339288, 0x83339288},
    {"sub_83338600", sub_83338600, 0x83338600}, {"sub_832A8988", sub_832A8988, 0x832A8988},
    {"sub_832A9AC8", sub_832A9AC8, 0x832A9AC8}, {"sub_832AA798", sub_832AA798, 0x832AA798},
    {"sub_832ABF30", sub_832ABF30, 0x832ABF30}, {"sub_82E15AF0", sub_82E15AF0, 0x82E15AF0},
    {"sub_833E6050", sub_833E6050, 0x833E6050}, {"sub_82D76860", sub_82D76860, 0x82D76860},
    {"sub_82E3D420", sub_82E3D420, 0x82E3D420}, {"sub_830320E0", sub_830320E0, 0x830320E0, 0, 1},
    {"sub_82EC07F8", sub_82EC07F8, 0x82EC07F8}, {"sub_82E76348", sub_82E76348, 0x82E76348},
    {"sub_82E75D70", sub_82E75D70, 0x82E75D70}, {"sub_82CB5EF0", sub_82CB5EF0, 0x82CB5EF0},
    {"sub_82DCA510", sub_82DCA510, 0x82DCA510}, {"sub_82DC27B0", sub_82DC27B0, 0x82DC27B0},
    {"sub_82EC9830", sub_82EC9830, 0x82EC9830}, {"sub_8301C4F0", sub_8301C4F0, 0x8301C4F0},
    {"sub_82D6F4A0", sub_82D6F4A0, 0x82D6F4A0}, {"sub_82EA8058", sub_82EA8058, 0x82EA8058},
    {"sub_82DC6CD8", sub_82DC6CD8, 0x82DC6CD8}, {"sub_82DCAED0", sub_82DCAED0, 0x82DCAED0},
    {"sub_82DC4508", sub_82DC4508, 0x82DC4508}, {"sub_82EC0788", sub_82EC0788, 0x82EC0788},
    {"sub_82D12248", sub_82D12248, 0x82D12248},
};

// The delta-time probe wrapper's name: one of its own for a function whose rows read f1
// only, as that wrapper reads no guest memory.
const char* DtProbeWrapperName(GuestAddress function) {
  for (const DtProbeRow& row : DtProbeTable()) {
    // One row of another kind is enough for the general name, wherever it stands among the
    // function's rows; the other name is returned only after the whole table has been searched.
    // Many wrappers share each name, so only the address tells them apart.
    if (row.function == function && row.kind[0] != 'f') return "DtProbeWrapper";
  }
  return "DtProbeWrapper of f1";
}

}  // namespace

const std::vector<StageArea>& StageAreas() {
  // The order counts: the fixture runs the builders in it, and they share one object allocator and
  // one list of staged calls. Round 7 takes staged call 0, round 15 takes call 1, so moving an
  // area can change which call a round gets and which object a seed picks.
  static const std::vector<StageArea> areas = {
      AimSourceObserverStage(), AudioBudgetStage(),      FpsExperimentStage(),        QolStage(),   RoleObserverStage(),
      SoldierObserverStage(),   StabilityGuardStage(),   TextureLifetimeTraceStage(), TracesStage(),
  };
  return areas;
}

// The named hooks and the delta-time probe wrappers, as the function table holds them.
const std::vector<Hook>& Hooks() {
  // Built once, on the first call, and kept for the process, so the references handed out stay
  // valid and every walk sees the same hooks in the same order.
  static const std::vector<Hook> hooks = [] {
    std::vector<Hook> all(std::begin(kHooks), std::end(kHooks));
    for (const GuestFunctionEntry& entry : rex::translated::FunctionTable()) {
      for (const DtProbeRow& row : DtProbeTable()) {
        if (row.function == entry.guest) {
          // The host function comes from the function table, so the test calls the wrapper that is
          // installed there. The remaining fields keep their defaults: one call of the translation
          // and no guest writes.
          all.push_back({DtProbeWrapperName(entry.guest), entry.host, entry.guest});
          // A function can have several probe rows but has one wrapper; without the break, three
          // rows would add the same hook three times.
          break;
        }
      }
    }
    return all;
  }();
  return hooks;
}

}  // namespace hostile
