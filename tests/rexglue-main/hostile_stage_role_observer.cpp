#include "fixtures/voice_objects.h"
#include "rexglue-main/hostile_stage.h"

namespace hostile {

namespace {

constexpr uint32_t kPlayerRegistry = 0x841A1A04;
constexpr uint32_t kPlayerClass = 0x82A3F850;
constexpr uint32_t kPackageChoiceCall = 0x83357D48;
constexpr uint32_t kCoopMessageCaller = 0x82F710E8;
constexpr uint32_t kCutsceneMaskHandler = 0x832F3F28;
constexpr uint32_t kCutscenePlayerQuery = 0x82FAB258;
constexpr uint32_t kCutsceneMaskEvent = 0xDE001442;

// A player of the registry's list (0x460 bytes): class word, bot byte +0x324, partner
// byte +0x348, its soldier word +0x3D8 and at +0x3EC a handle holding the soldier + 4.
uint32_t RegistryPlayer(Stage& stage, uint8_t bot, uint8_t pai, uint32_t soldier) {
  fixtures::GuestMemory& guest = stage.guest();
  const uint32_t player = stage.Keep(stage.objects().Allocate(0x460), 0x460);
  const uint32_t handle = stage.objects().Allocate(16);
  guest.WriteU32(player, kPlayerClass);
  guest.WriteU8(player + 0x324, bot);
  guest.WriteU8(player + 0x348, pai);
  guest.WriteU32(player + 0x3D8, soldier);
  guest.WriteU32(player + 0x3EC, handle);
  guest.WriteU32(handle, soldier + 4);
  return player;
}

// A cutscene mask event, whose handler queries a partner player (objects no round breaks,
// so the query inside the handler's call is traced).
void BuildCutsceneMask(Stage& stage) {
  fixtures::GuestObjects& objects = stage.objects();
  fixtures::GuestMemory& guest = stage.guest();
  const uint32_t partner = objects.Allocate(0x460);
  guest.WriteU32(partner, kPlayerClass);
  guest.WriteU8(partner + 0x348, 1);
  const uint32_t event = objects.Allocate(8);
  guest.WriteU32(event + 4, kCutsceneMaskEvent);
  const auto handle = [=](PPCContext& ctx, const HookCall& call) {
    PPCContext query = ctx;
    query.r3.u64 = partner;  // what the query returns
    call(kCutscenePlayerQuery, query);
  };
  stage.KeepCall({.r4 = event, .effect = {.address = kCutsceneMaskHandler, .run = handle}});
}

// The human and the AI partner in the player registry (global 0x841A1A04 -> +0x34 -> the
// list at +0x78/+0x7C), each with a soldier whose voice owner is "Alpha"; the human's in
// a package choice, whose voice the rebind checks; and a co-op event message.
void BuildPlayers(Stage& stage) {
  fixtures::GuestObjects& objects = stage.objects();
  fixtures::GuestMemory& guest = stage.guest();
  uint32_t players[2] = {};
  uint32_t soldiers[2] = {};
  for (int i = 0; i < 2; ++i) {
    soldiers[i] = stage.Keep(objects.Allocate(0x220), 0x220);
    fixtures::VoiceOwnerChain(objects, soldiers[i], "Alpha");
    players[i] = RegistryPlayer(stage, i, i, soldiers[i]);
  }
  const uint32_t root = objects.Allocate(0x40);
  const uint32_t list = objects.Allocate(0x80);
  const uint32_t entries = objects.Allocate(8);
  guest.WriteU32(entries, players[0]);
  guest.WriteU32(entries + 4, players[1]);
  guest.WriteU32(list + 0x78, entries);
  guest.WriteU32(list + 0x7C, entries + 8);
  guest.WriteU32(root + 0x34, list);
  guest.WriteU32(kPlayerRegistry, root);
  stage.KeepCall({.lr = kPackageChoiceCall, .r3 = soldiers[0], .r4 = players[0]});

  const uint32_t message = stage.Keep(objects.Allocate(16), 16);
  guest.WriteU32(message, 1);
  guest.WriteU32(message + 4, 0x5E75ED67);
  stage.KeepCall({.lr = kCoopMessageCaller, .r3 = 1, .r5 = message});  // handled
  BuildCutsceneMask(stage);
}

}  // namespace

StageArea RoleObserverStage() {
  return {
      .name = "role_observer",
      .hooks = {
          "sub_8313A170", "sub_830733E0", "sub_82E581C8", "sub_82E61968", "sub_82F70C00", "sub_82E55158",
          "sub_832EC0D8", "sub_832F34A0", "sub_832F43C0", "sub_832F35C8", "sub_83428168", "sub_832C2A30",
          "sub_832C5340", "sub_8342A750", "sub_8342DE20", "sub_83433CD8", "sub_834278F8", "sub_83132EF0",
          "sub_832C8058", "sub_82D57A70", "sub_82D5FB88", "sub_82D67760", "sub_833C87B8", "sub_82D409B0",
          "sub_832E8958", "sub_82FAB258", "sub_832F3F28", "sub_832EE030", "sub_834ABB58", "sub_82FAAC18",
          "sub_830ABB10", "sub_830E4F38", "sub_832F13C8", "sub_82E5D630", "sub_8335AE00", "sub_83356FA0",
          "sub_83350AB0", "sub_83357CC8", "sub_82E247F8", "sub_832AC558", "sub_82E56538", "sub_83323F50",
          "sub_83321E20",
      },
      .build = BuildPlayers,
      .unreachable = {
          {"sub_83132EF0", "its work logs the caller and the player returned only: no guest access"},
          {"sub_82D409B0", "its work logs the event in r6 only: no guest access"},
      },
      .only_with_switches = {
          "sub_8313A170", "sub_830733E0", "sub_82E581C8", "sub_82E61968", "sub_82F70C00", "sub_82E55158",
          "sub_832EC0D8", "sub_832F34A0", "sub_832F43C0", "sub_832F35C8", "sub_83428168", "sub_832C2A30",
          "sub_832C5340", "sub_8342A750", "sub_8342DE20", "sub_83433CD8", "sub_834278F8", "sub_832C8058",
          "sub_82D57A70", "sub_82D5FB88", "sub_82D67760", "sub_833C87B8", "sub_830E4F38", "sub_832F13C8",
          "sub_82E5D630", "sub_83357CC8", "sub_82E247F8", "sub_832AC558", "sub_83321E20",
      },
  };
}

}  // namespace hostile
