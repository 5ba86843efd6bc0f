// What the native mouse aim adds to the game's aim getter, called through the module's
// function table: a weapon that is not the human's, and the human's getter call that
// takes mouse motion (the source hook inside it and both setters). Run it with
// QZ7_NATIVE_MOUSE=1 and QZ7_TEST_KEY_FILE=1 (no game window here), and once without
// QZ7_NATIVE_MOUSE for the switched-off getter. With QZ7_TURRET_TEST=1 and
// QZ7_AIM_SOURCE_TRACE=1 as well, the game's stick read inside its poll scope, traced.

#include <rex/qz7_input.h>
#include <rex/runtime.h>

#include <bit>
#include <cstdio>
#include <cstring>

#include "aim_source_observer/aim_source_observer.h"
#include "call_timing.h"
#include "toolkit/hook_toolkit.h"
#include "role_observer/role_observer.h"

namespace {

constexpr uint32_t kAimCaller = 0x82FC4CCC;

class Scene {
 public:
  explicit Scene(rex::memory::Memory& memory) : memory_(memory), base_(memory.virtual_membase()) {}

  uint32_t Allocate(uint32_t bytes) { return memory_.SystemHeapAlloc(bytes, 16); }
  void Word(uint32_t address, uint32_t value) { qz7::StoreBE32(base_ + address, value); }
  void Float(uint32_t address, float value) { Word(address, std::bit_cast<uint32_t>(value)); }

  // The human player's chain behind the game's root; returns the human's weapons.
  uint32_t Human() {
    memory_.LookupHeap(0x84130000)->Commit(0x84130000, 0x10000);
    const uint32_t root = Allocate(64);
    const uint32_t game = Allocate(256);
    const uint32_t player = Allocate(1024);
    const uint32_t soldier = Allocate(1400);
    const uint32_t holder = Allocate(16);
    const uint32_t weapons = Allocate(64);
    Word(0x841350DC, root);
    Word(root + 52, game);
    Word(game + 184, player);
    Word(player, 0x82A3F850);
    Word(player + 1004, holder);
    Word(holder, soldier + 4);
    Word(soldier, 0x82AAB0D0);
    Word(soldier + 1380, weapons);
    Word(weapons, 0x82AAB3B0);
    return weapons;
  }
  uint32_t AimRecord() {
    const uint32_t record = Allocate(64);
    const uint32_t link = Allocate(32);
    Word(record + 8, link);
    Float(record + 12, 1.0f);
    Float(record + 16, 0.2f);
    Float(record + 32, 1.0f);
    Float(record + 36, 1.0f);
    return record;
  }
  void LevelHudOnTop() {
    const uint32_t manager = Allocate(32);
    const uint32_t stack = Allocate(8);
    const uint32_t screen = Allocate(16);
    const uint32_t descriptor = Allocate(16);
    const uint32_t name = Allocate(32);
    Word(manager + 12, stack);
    Word(manager + 16, stack + 4);
    Word(stack, screen);
    Word(screen + 4, descriptor);
    Word(descriptor + 8, name);
    std::memcpy(base_ + name, "UI/Flow/Screen/HDGameplay", 26);
    LevelHudManager.store(manager);
  }

 private:
  rex::memory::Memory& memory_;
  uint8_t* base_;
};

uint32_t aim_record = 0;

}  // namespace

int main() {
  std::unique_ptr<rex::Runtime> runtime = rex::Runtime::Create({}, nullptr);
  if (!runtime) return 1;
  uint8_t* base = runtime->memory()->virtual_membase();
  Scene scene(*runtime->memory());
  const uint32_t weapons = scene.Human();
  const uint32_t other_weapons = scene.Allocate(64);
  scene.Word(other_weapons, 0x82AAB3B0);
  aim_record = scene.AimRecord();
  scene.LevelHudOnTop();
  GameWindowInFront.store(true);
  const uint32_t stack = scene.Allocate(0x2000);

  PPCContext ctx{};
  ctx.r1.u64 = stack + 0x1F00;
  ctx.lr = kAimCaller;
  const auto nothing = [](PPCContext&) {};
  const double bare = bench::NanosecondsPerPreparedCall(bench::TableEntry(bench::kBareTranslation), ctx, base, 2'000'000, 5,
                                                nothing, [] {});
  std::printf("QZ7_NATIVE_MOUSE %s\n", qz7::EnvPresent(L"QZ7_NATIVE_MOUSE") ? "set" : "unset");
  std::printf("%-44s %8.2f ns/call\n", "bare translation call", bare);

  PPCContext other = ctx;
  other.r3.u64 = other_weapons;
  const double not_human = bench::NanosecondsPerPreparedCall(bench::TableEntry(0x82FF3F10), other, base, 2'000'000, 5,
                                                     nothing, [] {});
  std::printf("%-44s %8.2f ns/call  (%.2fx)\n", "aim getter, weapon not the human's", not_human, not_human / bare);

  // The game's getter calls the source function, which yields the aim record.
  rex::translated::TranslatedDouble* getter = rex::translated::FindDouble(0x82FF3F10);
  rex::translated::TranslatedDouble* source = rex::translated::FindDouble(0x830733D8);
  const auto program = [&] {
    for (uint32_t address : {0x82FF3F10u, 0x830733D8u, 0x82FBD948u, 0x82FBD970u}) {
      rex::translated::FindDouble(address)->Reset();
    }
    getter->Program([](PPCContext& call, uint8_t* memory) {
      PPCContext inner = call;
      bench::TableEntry(0x830733D8)(inner, memory);
    });
    source->Program([](PPCContext& call, uint8_t*) { call.r3.u64 = aim_record; });
    rex::qz7_input_test::Reset();
  };
  PPCContext human = ctx;
  human.r3.u64 = weapons;
  const double with_motion = bench::NanosecondsPerPreparedCall(
      bench::TableEntry(0x82FF3F10), human, base, 2000, 9,
      [](PPCContext&) { rex::qz7_input_test::AddMouseMotion(3, -2); }, program);
  const size_t moves = rex::qz7_input_test::ConsumeKeys().size();
  // The programmed doubles record every call; that cost is the test stand-in's, not the hook's.
  const double recorded = bench::NanosecondsPerPreparedCall(bench::TableEntry(0x82FBD948), ctx, base, 2000, 9, nothing,
                                                    [] {
                                                      rex::translated::FindDouble(0x82FBD948)->Reset();
                                                      rex::translated::FindDouble(0x82FBD948)->Program();
                                                    });
  std::printf("%-44s %8.2f ns/call  (motion taken %zu times in 2000 calls)\n", "human's aim getter with motion",
              with_motion, moves);
  std::printf("%-44s %8.2f ns/call\n", "  of which a recorded double's call", recorded);
  std::printf("%-44s %8.2f ns/call\n", "  without the 2 recorded double calls", with_motion - 2 * (recorded - bare));

  if (qz7::EnvPresent(L"QZ7_TURRET_TEST") && qz7::EnvPresent(L"QZ7_AIM_SOURCE_TRACE")) {
    PPCContext stick = ctx;
    stick.r4.u64 = scene.Allocate(16);
    stick.lr = 0x82F86ABC;
    // The stand-in's scope entry records each call: emptied before each round.
    const double traced = bench::NanosecondsPerPreparedCall(
        bench::TableEntry(0x83A568F0), stick, base, 200'000, 9, [](PPCContext& call) { call.r3.u64 = 0; },
        [] { rex::qz7_input_test::Reset(); });
    std::printf("%-44s %8.2f ns/call  (%.2fx)\n", "stick read in its poll scope, traced", traced, traced / bare);
  }
  return 0;
}
