/*
 * Exercises the runtime that carries the translated program: guest memory, function lookup,
 * modules, threads, flags, logging and input. A GuestMemory object brings up a runtime with its
 * kernel state and takes both down when it goes, so tests that need guest addresses or modules
 * begin with one. Flags and log sinks belong to the whole process: what one test sets stays until
 * another sets it, which is why the log tests end by initialising logging again without a file.
 * Tests of the debugger output start their reader before the first line is logged.
 */
#include <gtest/gtest.h>
#include <rex/cvar.h>
#include <rex/input.h>
#include <rex/kernel.h>
#include <rex/logging.h>
#include <rex/runtime.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"

namespace {

using fixtures::GuestMemory;
using fixtures::PageAccess;
using rex::memory::kAccessRead;
using rex::memory::kAccessWrite;

TEST(GuestMemoryMap, ShiftsAddressesFromE0000000By0x1000) {
  GuestMemory guest;
  struct Case {
    uint32_t address;
    uint64_t host_offset;
    uint32_t heap_offset;
  };
  // From 0xE0000000 on, the host address lies 0x1000 further than the guest address. The last
  // byte, 0xFFFFFFFF, so lands at offset 0x100000FFF, which no longer fits 32 bits and needs the
  // 64-bit field.
  const Case cases[] = {
      {0x00010000, 0x00010000, 0},      {0x82A00000, 0x82A00000, 0},          {0xDFFFFFFF, 0xDFFFFFFF, 0},
      {0xE0000000, 0xE0001000, 0x1000}, {0xFFFFFFFF, 0x100000FFFull, 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // The memory's own translation and the one through the heap must agree, since callers may use
    // either.
    EXPECT_EQ(guest.memory().TranslateVirtual(c.address), guest.base() + c.host_offset);
    rex::memory::BaseHeap* heap = guest.memory().LookupHeap(c.address);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->host_address_offset(), c.heap_offset);
    EXPECT_EQ(heap->TranslateRelative(c.address), guest.base() + c.host_offset);
  }
}

TEST(GuestMemoryMap, FieldsOfAnObjectBelowE0000000AreShiftedOneByOne) {
  GuestMemory guest;
  // Two guest pages that touch, 0xDFFFF000 and 0xE0000000, but in the host a gap of 0x1000 bytes
  // lies between them.
  guest.Commit(0xDFFFF000, 0x2000);
  // A host pointer to this word plus 4 would point into that gap and not at the next field. Code
  // that walks an object across the line must translate each field's guest address by itself.
  guest.WriteU32(0xDFFFFFFC, 0x11111111);  // the object's last word below the line
  guest.WriteU32(0xE0000000, 0x22222222);  // its next field, above it
  // Four equal bytes make the comparison independent of byte order.
  EXPECT_EQ(std::memcmp(guest.base() + 0xDFFFFFFCull, "\x11\x11\x11\x11", 4), 0);
  EXPECT_EQ(std::memcmp(guest.base() + 0xE0001000ull, "\x22\x22\x22\x22", 4), 0);
  EXPECT_EQ(guest.ReadU32(0xE0000000), 0x22222222u);
}

TEST(GuestMemoryMap, LastGuestPageFitsTheReservation) {
  GuestMemory guest;
  // With the shift this page begins at host offset 0x100000000, so the reservation must reach
  // 0x1000 bytes beyond 4 GiB.
  guest.Commit(0xFFFFF000, 0x1000);
  guest.WriteU32(0xFFFFFFFC, 0xCAFEF00D);
  EXPECT_EQ(guest.ReadU32(0xFFFFFFFC), 0xCAFEF00Du);
}

TEST(GuestMemoryMap, QueryRangeAccessFollowsThePages) {
  GuestMemory guest;
  guest.Commit(0x50000000, 0x1000, PageAccess::kReadWrite);
  guest.Commit(0x50001000, 0x1000, PageAccess::kReadOnly);
  guest.Commit(0x50002000, 0x1000, PageAccess::kNoAccess);
  guest.Commit(0x50003000, 0x1000, PageAccess::kGuard);
  rex::memory::BaseHeap* heap = guest.memory().LookupHeap(0x50000000);
  // The second address is the last byte of the range, not the one after it.
  EXPECT_EQ(heap->QueryRangeAccess(0x50000000, 0x50000FFF), kAccessRead | kAccessWrite);
  // A range across pages gets only what all of them allow: read and write on the first page and
  // read on the second give read.
  EXPECT_EQ(heap->QueryRangeAccess(0x50000800, 0x50001800), kAccessRead);
  // The single byte at 0x50002000 lies on the page without access, and it takes away the read
  // access of the whole range.
  EXPECT_EQ(heap->QueryRangeAccess(0x50001000, 0x50002000), 0u);
  EXPECT_EQ(heap->QueryRangeAccess(0x50003000, 0x50003003), 0u);
  EXPECT_EQ(heap->QueryRangeAccess(0x50004000, 0x50004003), 0u);  // reserved only
  EXPECT_EQ(heap->QueryRangeAccess(0x3FFFFFFC, 0x40000003), 0u);  // leaves the heap
}

TEST(SystemHeap, GivesZeroedAlignedBlocksUntilToldToRefuse) {
  GuestMemory guest;
  const uint32_t first = guest.memory().SystemHeapAlloc(20, 32, 1);
  const uint32_t second = guest.memory().SystemHeapAlloc(100, 4096, 1);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(first % 32, 0u);
  EXPECT_EQ(second % 4096, 0u);
  // The second block must not overlap the 20 bytes of the first.
  EXPECT_GE(second, first + 20);
  EXPECT_GE(first, 0x40000000u);
  EXPECT_LT(second, 0xE0000000u);
  // Offset 96 is the last whole word of the 100 bytes, so the zeroing is checked at the block's
  // end.
  EXPECT_EQ(guest.ReadU32(second + 96), 0u);
  // While refusing, the allocator answers 0, which lets a test drive a caller's failure path. It
  // must be switched back before blocks are wanted again.
  guest.RefuseHeapAllocations(true);
  EXPECT_EQ(guest.memory().SystemHeapAlloc(20, 32, 1), 0u);
  guest.RefuseHeapAllocations(false);
  EXPECT_NE(guest.memory().SystemHeapAlloc(20, 32, 1), 0u);
}

// Each marker leaves its own value in r3, so a call shows whose function the dispatcher found.
void MarkA(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 0xA; }
void MarkB(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 0xB; }

// An entry with address 0 ends a table. 0x82A20000 is in both tables, which makes the order of
// registration matter.
GuestFunctionEntry table_a[] = {{0x82A10000, 0, MarkA}, {0x82A20000, 0, MarkA}, {0, 0, nullptr}};
GuestFunctionEntry table_b[] = {{0x82A20000, 0, MarkB}, {0x82A30000, 0, MarkB}, {0, 0, nullptr}};

TEST(FunctionDispatcher, EarlierModulesShadowLaterOnesUntilUnregistered) {
  rex::runtime::FunctionDispatcher dispatcher;
  // The range that UnregisterModule gives back below is the image's, from the third and fourth
  // values: 0x82A00000 plus 0x100000 is 0x82B00000. The code range at 0x82A10000 is not what it
  // returns.
  dispatcher.RegisterModule("a.xex", PPCImageInfo{0x82A10000, 0x20000, 0x82A00000, 0x100000, table_a, 0, nullptr, 0});
  dispatcher.RegisterModule("b.xex", PPCImageInfo{0x82A20000, 0x20000, 0x82A00000, 0x200000, table_b, 0, nullptr, 0});
  PPCContext ctx{};
  // The markers do not touch memory, so a null base will do here.
  dispatcher.Find(0x82A20000)(ctx, nullptr);
  EXPECT_EQ(ctx.r3.u64, 0xAu);
  EXPECT_EQ(dispatcher.Find(0x82A30000), &MarkB);
  EXPECT_EQ(dispatcher.Find(0x82A40000), nullptr);

  // The name is matched without regard to case.
  const auto range = dispatcher.UnregisterModule("A.XEX");
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->begin, 0x82A00000u);
  EXPECT_EQ(range->end, 0x82B00000u);
  // The later module's entry for the shared address was only hidden, and it shows again once the
  // earlier module is gone.
  EXPECT_EQ(dispatcher.Find(0x82A20000), &MarkB);
  EXPECT_EQ(dispatcher.Find(0x82A10000), nullptr);
  EXPECT_FALSE(dispatcher.UnregisterModule("a.xex").has_value());
}

// A module handle is a guest address, and the 16-bit load count lies 0x40 bytes into the record
// there.
uint16_t LoadCount(const GuestMemory& guest, uint32_t handle) { return guest.ReadU16(handle + 0x40); }

TEST(KernelState, RegisteredModulesLoadFromTheirLibrariesInOrder) {
  GuestMemory guest;
  fixtures::LogCapture log;
  rex::system::KernelState* kernel = rex::system::KernelState::shared();
  ASSERT_EQ(kernel, rex::system::kernel_state());
  // Registering only notes the guest name and the library; the functions reach the dispatcher when
  // LoadModule is called.
  kernel->RegisterRecompiledModule("qz7.splash.xex", "qz7.splash.xex", "qz7_launcher_QZ7_Splash");
  kernel->RegisterRecompiledModule("engine.buildinfo.xex", "engine.buildinfo.xex", "qz7_launcher_Engine_BuildInfo");
  const auto registered = kernel->recompiled_modules();
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[0].guest_name, "qz7.splash.xex");
  EXPECT_EQ(registered[1].library, "qz7_launcher_Engine_BuildInfo");

  // The module is found although the path has a device prefix and other capitals than the
  // registered name.
  const uint32_t handle = kernel->LoadModule("game:\\QZ7.Splash.xex");
  ASSERT_NE(handle, 0u);
  EXPECT_TRUE(guest.runtime().function_dispatcher()->IsRegistered("qz7.splash.xex"));
  EXPECT_NE(guest.runtime().function_dispatcher()->Find(0x82A10000), nullptr);
  // The library exports one function, so ordinal 1 gives its guest address and ordinal 2 gives 0.
  EXPECT_EQ(kernel->GetProcAddressByOrdinal(handle, 1), 0x82A10000u);
  EXPECT_EQ(kernel->GetProcAddressByOrdinal(handle, 2), 0u);
  // A second load gives the same handle and raises the count, so it takes two unloads to remove
  // the module.
  EXPECT_EQ(kernel->LoadModule("game:\\QZ7.Splash.xex"), handle);
  EXPECT_EQ(LoadCount(guest, handle), 2);

  // Takes the host address of the record, not the guest handle. The module comes back with a
  // reference that the caller must give up with Release.
  rex::system::XModule* module = rex::system::XModule::GetFromHModule(kernel, guest.Host(handle));
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->name(), "QZ7.Splash.xex");
  EXPECT_EQ(module->type(), rex::system::XModule::Type::kUser);
  module->Release();

  EXPECT_TRUE(kernel->UnloadModule(handle));
  EXPECT_EQ(LoadCount(guest, handle), 1);
  EXPECT_TRUE(kernel->UnloadModule(handle));
  // At 0 the module can no longer be found by name or handle, yet its record is still readable, as
  // this read of the count shows.
  EXPECT_EQ(LoadCount(guest, handle), 0);
  EXPECT_EQ(kernel->GetModule("qz7.splash.xex", false), nullptr);
  EXPECT_EQ(rex::system::XModule::GetFromHModule(kernel, guest.Host(handle)), nullptr);
  // A handle whose module is gone is refused, and the count does not drop below 0.
  EXPECT_FALSE(kernel->UnloadModule(handle));
  // The functions stay with the dispatcher until someone unregisters them.
  EXPECT_NE(guest.runtime().function_dispatcher()->Find(0x82A10000), nullptr);

  EXPECT_EQ(kernel->LoadModule("game:\\QZ7.Main.xex"), 0u);
  EXPECT_TRUE(log.Contains("No recompiled module is registered for game:\\QZ7.Main.xex"));
}

TEST(KernelState, KernelModulesKeepTheirInvalidatedThunkRanges) {
  GuestMemory guest;
  rex::system::XModule* module = rex::system::kernel_state()->GetModule("xboxkrnl.exe", false);
  ASSERT_NE(module, nullptr);
  ASSERT_EQ(module->type(), rex::system::XModule::Type::kKernel);
  // The cast is valid only because the type was just asserted to be kKernel.
  auto* kernel_module = static_cast<rex::system::KernelModule*>(module);
  kernel_module->InvalidateThunkCacheInRange(0x82A00000, 0x82C00000);
  ASSERT_EQ(kernel_module->invalidated_ranges().size(), 1u);
  EXPECT_EQ(kernel_module->invalidated_ranges()[0].end, 0x82C00000u);
  module->Release();
  EXPECT_EQ(rex::system::kernel_state()->GetModule("xam.xex", true), nullptr);
}

TEST(KernelState, SharedKernelStateEndsWithItsRuntime) {
  { GuestMemory guest; }
  // With the runtime gone both lookups must answer null and not a pointer into the destroyed one.
  EXPECT_EQ(rex::system::kernel_state(), nullptr);
  EXPECT_EQ(rex::runtime::ResolveIndirectFunction(0x82A10000), nullptr);
}

// Written on the title's thread and read on the test's, hence atomic.
std::atomic<bool> entry_saw_guest_thread{false};
std::atomic<uint64_t> entry_r1{0};

// Runs as the title's entry function. It only records what it sees, and the test checks the values
// after the title has ended.
void Entry(PPCContext& ctx, uint8_t* base) {
  const rex::system::XThread* thread = rex::system::XThread::GetCurrentThread();
  const rex::runtime::ThreadState* state = rex::runtime::ThreadState::Get();
  // The context passed in must be the very object the thread state holds, and the base must be the
  // same memory; a copy of the context would fail here.
  entry_saw_guest_thread = thread != nullptr && thread->is_guest_thread() && thread->is_main_thread() &&
                           state != nullptr && state->context() == &ctx && state->membase() == base;
  entry_r1 = ctx.r1.u64;
}

GuestFunctionEntry entry_table[] = {{0x82010000, 0, Entry}, {0, 0, nullptr}};
std::atomic<int> registrations{0};
void CountRegistration(rex::system::KernelState*) { ++registrations; }

TEST(Runtime, RunsTheEntryImageOnTheTitlesMainGuestThread) {
  GuestMemory guest;
  const PPCImageInfo image{0x82010000, 0x10B28, 0x82000000, 0xC0000, entry_table, 0, CountRegistration, 0};
  ASSERT_TRUE(guest.runtime().LoadEntryImage("game:\\default.xex", image));
  // The image's registration function runs once, while the image is loaded and before the title is
  // launched.
  EXPECT_EQ(registrations, 1);
  ASSERT_TRUE(guest.runtime().LaunchModule());
  // Entry runs on another thread, so its values may be read only after this wait.
  guest.runtime().WaitForTitle();
  EXPECT_TRUE(entry_saw_guest_thread);
  // The stack pointer must lie in the heap area from 0x40000000 up and be aligned to 16 bytes.
  EXPECT_GE(entry_r1, 0x40000000u);
  EXPECT_EQ(entry_r1 % 16, 0u);
  // The guest thread's state is bound to that thread alone; the test's own thread has none.
  EXPECT_EQ(rex::runtime::ThreadState::Get(), nullptr);
  EXPECT_EQ(rex::runtime::ResolveIndirectFunction(0x82010000), &Entry);
}

TEST(GuestThreadState, BindsToTheThreadWhileItLives) {
  PPCContext outer_ctx{};
  PPCContext inner_ctx{};
  EXPECT_EQ(rex::runtime::ThreadState::Get(), nullptr);
  {
    // Becomes this thread's current state when constructed. The objects must be destroyed in the
    // reverse order, as the nested blocks do, for the earlier one to come back.
    rex::runtime::ThreadState outer(7, &outer_ctx, nullptr);
    rex::system::XThread thread(7, true, false);
    {
      rex::runtime::ThreadState inner(8, &inner_ctx, nullptr);
      EXPECT_EQ(rex::runtime::ThreadState::Get()->context(), &inner_ctx);
    }
    // The inner state has ended, and the outer one, with id 7, is current again.
    EXPECT_EQ(rex::runtime::ThreadState::Get()->thread_id(), 7u);
    EXPECT_FALSE(rex::system::XThread::GetCurrentThread()->is_main_thread());
  }
  EXPECT_EQ(rex::runtime::ThreadState::Get(), nullptr);
  EXPECT_EQ(rex::system::XThread::GetCurrentThread(), nullptr);
}

TEST(RuntimeFlags, AcceptTheLaunchersCommandLine) {
  // A value may follow its flag as the next argument or after an equals sign, and a flag such as
  // --mnk_mode may stand alone. Paths with spaces need no quotes here, since each argument is
  // already a string of its own.
  const std::vector<std::wstring> arguments = {L"--game_data_root",
                                               L"C:\\QZ7 Port\\game\\disc",
                                               L"--update_data_root",
                                               L"C:\\QZ7 Port\\game\\hd",
                                               L"--user_data_root",
                                               L"C:\\QZ7 Port\\profiles",
                                               L"--log_file",
                                               L"C:\\QZ7 Port\\logs\\run.log",
                                               L"--log_level=info",
                                               L"--gpu_plugin=xenos",
                                               L"--mnk_mode",
                                               L"--mnk_mouse",
                                               L"--readback_resolve=full",
                                               L"--readback_resolve_max_bytes=32768",
                                               L"--audio_maxqframes=16",
                                               L"--depth_test_only_keeps_color_alias_mode=2",
                                               L"--render_target_path_d3d12=rtv",
                                               L"--execute_unclipped_draw_vs_on_cpu=true",
                                               L"--execute_unclipped_draw_vs_on_cpu_with_scissor=true",
                                               L"--audio_callback_min_spacing_us=4000",
                                               L"--user_language=3",
                                               L"--user_country=24",
                                               L"--mnk_sensitivity=1e-05",
                                               L"--keybind_a=,",
                                               L"--keybind_x=Q,E",
                                               L"--keybind_rstick_press=Mouse3",
                                               L"--keybind_guide=F1",
                                               L"--bind_port_menu=F4",
                                               L"--mnk_mouse_stick_deadzone=8000",
                                               L"--fullscreen=false",
                                               L"--window_width=1280",
                                               L"--window_height=720",
                                               L"--resolution_scale=2",
                                               L"--present_effect=fxaa",
                                               L"--anisotropic_override=5",
                                               L"--vsync=true",
                                               L"--timer_resolution_1ms=true",
                                               L"--readback_resolve_full_lengths=4096",
                                               L"--readback_memexport_deferred=true",
                                               L"--occlusion_query_publish_async=true",
                                               L"--audio_mute=false",
                                               L"--video_mode_refresh_rate=120",
                                               L"--user_name=J\u00fcrgen",
                                               L"--user_xuid=E000012345678901",
                                               L"--local_users=2",
                                               L"--gamepad_first_user=1",
                                               L"--mnk_user_toggle=true",
                                               L"--input_mnk_user=0",
                                               L"--input_pad_users=1,2",
                                               L"--user2_name=Zweiter",
                                               L"--user2_xuid=E000098765432109",
                                               L"--online_signin=true",
                                               L"--xlsp_server=",
                                               L"--net_bind_ip=127.0.0.1"};
  // ParseCommandLine returns the arguments it could not use, so an empty list means that each one
  // was taken.
  EXPECT_TRUE(rex::cvar::ParseCommandLine(arguments).empty());
  EXPECT_EQ(rex::cvar::GetFlagByName("game_data_root"), "C:\\QZ7 Port\\game\\disc");
  EXPECT_EQ(rex::cvar::GetFlagByName("log_file"), "C:\\QZ7 Port\\logs\\run.log");
  // A flag given without a value reads as true.
  EXPECT_EQ(rex::cvar::GetFlagByName("mnk_mode"), "true");
  // The comma is the key itself here, while in Q,E it stands between two keys.
  EXPECT_EQ(rex::cvar::GetFlagByName("keybind_a"), ",");
  // Arguments are UTF-16 and flag values UTF-8: the single unit 00FC becomes the two bytes C3 BC.
  EXPECT_EQ(rex::cvar::GetFlagByName("user_name"), "J\xc3\xbcrgen");
  EXPECT_EQ(rex::cvar::GetFlagByName("xlsp_server"), "");
  EXPECT_EQ(rex::cvar::GetFlagByName("video_mode_refresh_rate"), "120");
}

TEST(RuntimeFlags, RejectWhatTheyCannotUse) {
  const std::vector<std::wstring> arguments = {L"--no_such_flag=1", L"--window_width=wide", L"--vsync=yes",
                                               L"positional", L"--local_users"};
  // The refused arguments come back unchanged and in their order. The last one names a number flag
  // but has no value after it, so it cannot stand alone as --mnk_mode does.
  EXPECT_EQ(rex::cvar::ParseCommandLine(arguments), arguments);
  // A truth value must be written out as true or false; 1 is refused here, as yes is above.
  EXPECT_FALSE(rex::cvar::SetFlagByName("audio_mute", "1"));
  EXPECT_FALSE(rex::cvar::SetFlagByName("no_such_flag", "true"));
  // An unknown flag reads as empty, so the read alone does not tell it from a flag with an empty
  // value; SetFlagByName does, by returning false.
  EXPECT_EQ(rex::cvar::GetFlagByName("no_such_flag"), "");
  EXPECT_TRUE(rex::cvar::SetFlagByName("audio_mute", "true"));
  EXPECT_EQ(rex::cvar::GetFlagByName("audio_mute"), "true");
}

// Each number flag takes the values its meaning allows (a window side is at least 1 and
// at most 16384 pixels, the largest back buffer; the console has four user slots; a
// sensitivity is a finite number above 0), written as the number alone: another is
// refused as an argument, which the caller names, and the flag keeps its value. The
// launcher's own values are taken.
TEST(RuntimeFlags, NumbersOutsideTheirFlagsRangeAreRefused) {
  // Most limits are tried on both sides: 16384 is taken and 16385 refused. 4294967297 is 2 to the
  // 32nd plus 1 and would pass as 1 if it were cut to 32 bits; 1e999 is too large for a double and
  // would become infinity.
  const struct {
    const wchar_t* argument;
    const char* flag;
    const char* taken;  // null: refused
  } cases[] = {
      {L"--window_height=-5", "window_height", nullptr},
      {L"--window_height=0", "window_height", nullptr},
      {L"--window_width=16385", "window_width", nullptr},
      {L"--window_width=-2147483648", "window_width", nullptr},
      {L"--window_height=4294967297", "window_height", nullptr},
      {L"--window_height=1", "window_height", "1"},
      {L"--window_width=16384", "window_width", "16384"},
      {L"--window_height=1080", "window_height", "1080"},
      {L"--window_width= 800", "window_width", nullptr},
      {L"--window_width=800 ", "window_width", nullptr},
      {L"--mnk_sensitivity=nan", "mnk_sensitivity", nullptr},
      {L"--mnk_sensitivity=inf", "mnk_sensitivity", nullptr},
      {L"--mnk_sensitivity=1e999", "mnk_sensitivity", nullptr},
      {L"--mnk_sensitivity=-5", "mnk_sensitivity", nullptr},
      {L"--mnk_sensitivity=0", "mnk_sensitivity", nullptr},
      {L"--mnk_sensitivity= 2", "mnk_sensitivity", nullptr},
      {L"--mnk_sensitivity=2.5", "mnk_sensitivity", "2.5"},
      {L"--mnk_sensitivity=4.94066e-324", "mnk_sensitivity", "4.94066e-324"},
      {L"--mnk_sensitivity=1.79769e+308", "mnk_sensitivity", "1.79769e+308"},
      {L"--mnk_mouse_stick_deadzone=-1", "mnk_mouse_stick_deadzone", nullptr},
      {L"--mnk_mouse_stick_deadzone=32768", "mnk_mouse_stick_deadzone", nullptr},
      {L"--mnk_mouse_stick_deadzone=0", "mnk_mouse_stick_deadzone", "0"},
      {L"--mnk_mouse_stick_deadzone=32767", "mnk_mouse_stick_deadzone", "32767"},
      {L"--resolution_scale=0", "resolution_scale", nullptr},
      {L"--resolution_scale=4", "resolution_scale", nullptr},
      {L"--resolution_scale=3", "resolution_scale", "3"},
      {L"--local_users=99", "local_users", nullptr},
      {L"--local_users=0", "local_users", nullptr},
      {L"--local_users=4", "local_users", "4"},
      {L"--input_mnk_user=4", "input_mnk_user", nullptr},
      {L"--input_mnk_user=-1", "input_mnk_user", nullptr},
      {L"--input_mnk_user=1", "input_mnk_user", "1"},
      {L"--gamepad_first_user=4", "gamepad_first_user", nullptr},
      {L"--gamepad_first_user=3", "gamepad_first_user", "3"},
      {L"--anisotropic_override=6", "anisotropic_override", nullptr},
      {L"--anisotropic_override=-2", "anisotropic_override", nullptr},
      {L"--anisotropic_override=-1", "anisotropic_override", "-1"},
      {L"--anisotropic_override=5", "anisotropic_override", "5"},
      {L"--readback_resolve_max_bytes=-1", "readback_resolve_max_bytes", nullptr},
      {L"--readback_resolve_max_bytes=536870913", "readback_resolve_max_bytes", nullptr},
      {L"--readback_resolve_max_bytes=536870912", "readback_resolve_max_bytes", "536870912"},
      {L"--readback_resolve_full_lengths=-4096", "readback_resolve_full_lengths", nullptr},
      {L"--readback_resolve_full_lengths=0", "readback_resolve_full_lengths", "0"},
      {L"--audio_maxqframes=0", "audio_maxqframes", nullptr},
      {L"--audio_maxqframes=2147483648", "audio_maxqframes", nullptr},
      {L"--audio_maxqframes=1", "audio_maxqframes", "1"},
      {L"--audio_callback_min_spacing_us=-4000", "audio_callback_min_spacing_us", nullptr},
      {L"--depth_test_only_keeps_color_alias_mode=3", "depth_test_only_keeps_color_alias_mode", nullptr},
      {L"--depth_test_only_keeps_color_alias_mode=-1", "depth_test_only_keeps_color_alias_mode", nullptr},
      {L"--video_mode_refresh_rate=0", "video_mode_refresh_rate", nullptr},
      {L"--video_mode_refresh_rate=240", "video_mode_refresh_rate", "240"},
      {L"--user_language=0", "user_language", nullptr},
      {L"--user_language=256", "user_language", nullptr},
      {L"--user_language=6", "user_language", "6"},
      {L"--user_country=0", "user_country", nullptr},
      {L"--user_country=256", "user_country", nullptr},
      {L"--user_country=50", "user_country", "50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.argument)));
    // Read anew for each case, because accepted cases before it have changed the flag. A refused
    // value must leave exactly this text in place.
    const std::string before = rex::cvar::GetFlagByName(c.flag);
    const std::vector<std::wstring> rejected = rex::cvar::ParseCommandLine({c.argument});
    if (c.taken == nullptr) {
      // The argument comes back whole, with its flag name, so the caller can show it as it was
      // typed.
      EXPECT_EQ(rejected, std::vector<std::wstring>{c.argument});
      EXPECT_EQ(rex::cvar::GetFlagByName(c.flag), before);
    } else {
      EXPECT_TRUE(rejected.empty());
      EXPECT_EQ(rex::cvar::GetFlagByName(c.flag), c.taken);
    }
  }
  // The same limits hold when a flag is set by name, so no caller can get round them that way.
  EXPECT_FALSE(rex::cvar::SetFlagByName("window_width", "0"));
  // Also replaces the 16384 that an accepted case left in the flag.
  EXPECT_TRUE(rex::cvar::SetFlagByName("window_width", "1280"));
  EXPECT_FALSE(rex::cvar::SetFlagByName("mnk_sensitivity", "nan"));
  EXPECT_FALSE(rex::cvar::SetFlagByName("video_mode_refresh_rate", " 120"));
  EXPECT_TRUE(rex::cvar::SetFlagByName("video_mode_refresh_rate", "120"));
}

TEST(RuntimeFlags, ConfigFileLeavesCommandLineValuesAlone) {
  // Marks the flag as set on the command line, so the 1 in the file below must not replace its 3.
  ASSERT_TRUE(rex::cvar::ParseCommandLine({L"--resolution_scale=3"}).empty());
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "qz7_runtime_flags_test.toml";
  {
    std::ofstream out(path);
    // The section title is not part of a flag's name, and the unknown key is passed over without
    // failing the load.
    out << "# settings\n[display]\nresolution_scale = 1\nbind_console = \"Backtick\"\nunknown = 5\n";
  }
  EXPECT_TRUE(rex::cvar::LoadConfigFile(path));
  EXPECT_EQ(rex::cvar::GetFlagByName("resolution_scale"), "3");
  EXPECT_EQ(rex::cvar::GetFlagByName("bind_console"), "Backtick");
  std::filesystem::remove(path);
  // A file that does not exist is reported as false, unlike one with unknown keys.
  EXPECT_FALSE(rex::cvar::LoadConfigFile(path));
}

// A reader of the debugger output as a debug monitor reads it: the writer waits for the
// buffer-ready event, fills the shared buffer (process id, text) and sets data-ready.
class DebugOutputReader {
 public:
  // The events reset themselves when a wait ends, so each signal lets one text through. The
  // mapping must be made before the view, which holds because the members are initialised in the
  // order of their declaration.
  DebugOutputReader()
      : buffer_ready_(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY")),
        data_ready_(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY")),
        mapping_(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER")),
        view_(static_cast<const char*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 4096))) {
    // The first permission to write: without it a writer would wait for the buffer.
    SetEvent(buffer_ready_);
  }
  ~DebugOutputReader() {
    // The view goes before the mapping it belongs to is closed.
    UnmapViewOfFile(view_);
    for (HANDLE handle : {mapping_, data_ready_, buffer_ready_}) CloseHandle(handle);
  }
  // The next text written (at most 20 s away), or empty.
  std::string Next() {
    if (WaitForSingleObject(data_ready_, 20000) != WAIT_OBJECT_0) return "";
    // The text follows the four bytes of the process id. The length is bounded by the rest of the
    // 4096 bytes, so a text without an end mark is not read beyond the buffer.
    std::string text(view_ + sizeof(DWORD), strnlen(view_ + sizeof(DWORD), 4096 - sizeof(DWORD)));
    // Given only after the text is copied, since the next writer may fill the buffer at once.
    SetEvent(buffer_ready_);
    return text;
  }

 private:
  HANDLE buffer_ready_, data_ready_, mapping_;
  const char* view_;
};

TEST(Logging, CategoriesShareSinksAndLevel) {
  fixtures::LogCapture log;
  const rex::LogCategory core = rex::RegisterLogCategory("core");
  // Registering a name again returns the same category, so code in different places can ask for it
  // without sharing the value.
  EXPECT_EQ(rex::RegisterLogCategory("core").id, core.id);
  EXPECT_NE(rex::RegisterLogCategory("cpu").id, core.id);
  spdlog::logger* logger = rex::GetLoggerRaw(core);
  ASSERT_NE(logger, nullptr);
  logger->warn("one {}", 1);
  // A logger of another category reaches the same capture, and its line comes after the first.
  rex::GetLoggerRaw(rex::RegisterLogCategory("cpu"))->info("two");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].category, "core");
  EXPECT_EQ(lines[0].text, "one 1");
  EXPECT_EQ(lines[1].category, "cpu");
  spdlog::level::level_enum level{};
  EXPECT_TRUE(rex::ParseLogLevel("warn", level));
  EXPECT_EQ(level, spdlog::level::warn);
  EXPECT_FALSE(rex::ParseLogLevel("loud", level));
}

// The launcher names the run log in the installation's logs folder, whatever characters
// the installation's path holds.
TEST(Logging, TheRunLogIsWrittenUnderAPathThatIsNotAscii) {
  fixtures::TempDir dir;
  // Neither this folder nor its logs folder exists yet, so InitLogging has to create both. The
  // name mixes Latin and Chinese letters, which no single 8-bit code page of Windows is sure to
  // hold.
  const std::filesystem::path file = dir / L"Spiele \u00C4\u00DF \u6E38\u620F" / "logs" / "game-1.log";
  rex::LogOptions options;
  options.file = file;
  options.level = spdlog::level::trace;
  rex::InitLogging(options);
  rex::GetLogger()->info("into the run log");
  rex::FlushLogs();
  options.file.clear();
  rex::InitLogging(options);  // closes the file; the captures of other tests add their own sinks
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_NE(fixtures::ReadFile(file).find("into the run log"), std::string::npos);
}

// A log file that cannot be opened (here a folder) is refused with its reason and
// leaves the sinks as they were: the lines still reach the run log opened before.
TEST(Logging, ALogFileThatCannotBeOpenedChangesNothingAndSaysWhy) {
  fixtures::TempDir dir;
  rex::LogOptions options;
  options.file = dir / "game-1.log";
  ASSERT_TRUE(rex::InitLogging(options));
  // Differs from the first options only in the file, so the failure can come from nothing else.
  rex::LogOptions folder = options;
  folder.file = dir.path();
  std::string error;
  EXPECT_FALSE(rex::InitLogging(folder, &error));
  // The reason must name the path that could not be opened.
  EXPECT_NE(error.find(dir.path().filename().string()), std::string::npos) << error;
  rex::GetLogger()->info("still into the run log");
  // Lines may still be buffered, so they are flushed before the file is closed and read.
  rex::FlushLogs();
  options.file.clear();
  rex::InitLogging(options);
  EXPECT_NE(fixtures::ReadFile(dir / "game-1.log").find("still into the run log"), std::string::npos);
}

// `path` created and held for writing with `bytes` in it, shared for reading as a running
// host holds its log, or for reading and writing as it holds its abort report.
HANDLE HoldAsARunningHost(const std::filesystem::path& path, std::string_view bytes, DWORD share) {
  // The share mode decides what others may do while the handle is open: with FILE_SHARE_READ
  // alone, opening the file for writing fails. The caller owns the handle and must close it.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  return file;
}

// A log file another program holds (a second host given the same name) is left as it
// is, and so is a file named after it (the run's abort report): the log takes the first
// numbered name of which none is held. One that no program holds (an earlier run's) is
// emptied and taken.
TEST(Logging, ALogFileHeldByAnotherProgramIsLeftAloneForTheNextNumberedName) {
  // The number goes before the extension: game-1.log gives game-1-2.log, and run, which has none,
  // gives run-2. A held game-1-2.log does not matter while game-1.log itself is free. A held abort
  // report blocks its log's name even when it is shared for writing, so being able to open it does
  // not make it free.
  const struct {
    const char* requested;
    std::vector<const char*> held;
    const char* earlier;  // an earlier run's file, held by none; may be null
    const char* taken;
    DWORD share = FILE_SHARE_READ;  // of the held files
  } cases[] = {
      {"game-1.log", {}, "game-1.log", "game-1.log"},
      {"game-1.log", {"game-1.log"}, nullptr, "game-1-2.log"},
      {"game-1.log", {"game-1.log", "game-1-2.log"}, "game-1-3.log", "game-1-3.log"},
      {"game-1.log", {"game-1-2.log"}, nullptr, "game-1.log"},
      {"run", {"run"}, nullptr, "run-2"},
      {"game-1.log", {"game-1.log.abort.txt"}, nullptr, "game-1-2.log"},
      {"game-1.log", {"game-1.log.abort.txt"}, nullptr, "game-1-2.log", FILE_SHARE_READ | FILE_SHARE_WRITE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.held) + " " + c.requested);
    fixtures::TempDir dir;
    std::vector<HANDLE> held;
    for (const char* name : c.held) {
      // Each held file contains its own name, so a changed or exchanged file is noticed at the
      // end.
      held.push_back(HoldAsARunningHost(dir / name, std::string("held ") + name + "\n", c.share));
    }
    if (c.earlier != nullptr) {
      ASSERT_TRUE(fixtures::WriteFile(dir / c.earlier, "an earlier run\n"));
    }
    rex::LogOptions options;
    options.file = dir / c.requested;
    ASSERT_TRUE(rex::InitLogging(options));
    EXPECT_EQ(rex::LogFilePath(), dir / c.taken);
    rex::GetLogger()->info("into the taken log");
    // Default options have no file, so this closes the log and clears the path that LogFilePath
    // returns.
    rex::InitLogging(rex::LogOptions{});
    EXPECT_EQ(rex::LogFilePath(), std::filesystem::path());
    // Closed before the files are read back, as an open writer can keep a reader out.
    for (HANDLE file : held) CloseHandle(file);
    const std::string taken = fixtures::ReadFile(dir / c.taken);
    EXPECT_NE(taken.find("into the taken log"), std::string::npos) << taken;
    // The earlier run's text must be gone: the file is emptied and not added to.
    EXPECT_EQ(taken.find("an earlier run"), std::string::npos) << taken;
    for (const char* name : c.held) EXPECT_EQ(fixtures::ReadFile(dir / name), std::string("held ") + name + "\n");
  }
}

TEST(Logging, LinesGoToTheDebuggerOutputWhenAsked) {
  // Must exist before the line is logged, because debugger output that nobody reads is lost.
  DebugOutputReader reader;
  rex::LogOptions options;
  options.to_debugger = true;
  ASSERT_TRUE(rex::InitLogging(options));
  rex::GetLogger()->warn("for the debugger");
  const std::string text = reader.Next();
  // Takes the debugger sink away before the check, so later tests do not write to it.
  rex::InitLogging(rex::LogOptions{});
  EXPECT_NE(text.find("[warning] for the debugger"), std::string::npos) << text;
}

// The texts written to the debugger output, as a debug monitor reads them, up to the first
// that holds `last` (or until none comes for 20 s).
class DebugOutputCollector {
 public:
  // Starts reading at once. The thread uses reader_, last_ and texts_, so thread_ has to stay the
  // last member declared: it then starts after the others are built.
  explicit DebugOutputCollector(std::string last)
      : last_(std::move(last)), thread_([this] {
          for (std::string text = reader_.Next(); !text.empty(); text = reader_.Next()) {
            texts_.push_back(text);
            // Stops at the awaited text, so the test need not sit out the 20 seconds that Next
            // waits for a text that does not come.
            if (text.find(last_) != std::string::npos) return;
          }
        }) {}
  // Those texts, in order, once the last one came.
  std::vector<std::string> Texts() {
    // texts_ has no lock; joining first is what makes it fit to read. Call this before the
    // collector is destroyed, since destroying a std::thread that was not joined ends the program.
    if (thread_.joinable()) thread_.join();
    return texts_;
  }

 private:
  DebugOutputReader reader_;
  std::string last_;
  std::vector<std::string> texts_;
  std::thread thread_;
};

// The positions of `parts` in `text`, each after the one before; npos from the first that
// does not follow.
std::vector<size_t> InOrder(const std::string& text, const std::vector<std::string>& parts) {
  std::vector<size_t> at;
  size_t from = 0;
  for (const std::string& part : parts) {
    // Once a part is missing, npos is carried on to all later ones. For the text "ab" and the
    // parts b, a the result is 1, npos, because a is looked for only from position 1 on.
    from = from == std::string::npos ? from : text.find(part, from);
    at.push_back(from);
  }
  return at;
}

struct LoggedOutputs {
  bool opened;
  std::string console;
  std::string debugger;
};

// Three lines logged with the run log on the system's full device (a disk with no bytes
// left), read from the console and the debugger output.
LoggedOutputs LogOntoAFullDisk() {
  LoggedOutputs outputs{};
  // Set up before logging starts, and its thread empties the buffer while the lines below are
  // being written.
  DebugOutputCollector debugger("the last line");
  // Capturing begins before InitLogging, so the notice that the log writes by itself is caught
  // too.
  testing::internal::CaptureStderr();
  rex::LogOptions options;
  // Under Wine, drive Z: is the root of the Unix file system, so this is /dev/full: it can be
  // opened, but writing to it fails for want of space.
  options.file = L"Z:\\dev\\full";
  outputs.opened = rex::InitLogging(options);
  rex::GetLogger()->info("the first line, for a full disk");
  rex::GetLoggerRaw(rex::RegisterLogCategory("core"))->warn("a later line");
  rex::GetLogger()->error("the last line");
  rex::FlushLogs();
  // Puts the log back to its defaults before the captured text is taken, so no later line belongs
  // to this run.
  rex::InitLogging(rex::LogOptions{});
  outputs.console = testing::internal::GetCapturedStderr();
  // Texts waits for the reader's thread, which ends at the line that holds "the last line".
  for (const std::string& text : debugger.Texts()) outputs.debugger += text;
  return outputs;
}

// A run log whose lines cannot be written turns to the console and the debugger output at
// its first line, as a log file that cannot be created does: it says so there once, then
// that line and the later ones follow there.
TEST(Logging, ALineTheRunLogCannotWriteTurnsTheLogToTheConsoleAndTheDebuggerOutput) {
  // The notice is split in two because the system's reason stands between the parts and its
  // wording is not fixed.
  const std::string notice = "[rex] [warning] The log file cannot be used (cannot write to Z:\\dev\\full: ";
  const std::vector<std::string> lines = {notice, "); logging to the console and the debugger output only",
                                          "[rex] [info] the first line, for a full disk", "[core] [warning] a later line",
                                          "[rex] [error] the last line"};
  const LoggedOutputs outputs = LogOntoAFullDisk();
  // Opening succeeds, so the failure shows only when the first line is written.
  ASSERT_TRUE(outputs.opened);
  for (const auto& [where, text] : {std::pair{"console", outputs.console}, std::pair{"debugger", outputs.debugger}}) {
    SCOPED_TRACE(where);
    const std::vector<size_t> at = InOrder(text, lines);
    // No npos means that each part was found and in this order: the notice first, then the line
    // that could not be written, then the later ones.
    EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0) << text;
    // Looks again from just behind the start of the first notice; a second one would mean that it
    // is repeated for later lines.
    EXPECT_EQ(text.find(notice, at[0] + 1), std::string::npos) << "said once: " << text;
  }
}

TEST(InputSystem, GameGetsInputUnlessTheCallbackSaysNo) {
  rex::input::InputSystem input;
  EXPECT_TRUE(input.IsActive());
  bool allow = false;
  // The callback is asked at each IsActive call and its answer is not kept: setting allow to true
  // takes effect without registering it again. It captures allow by reference, so the variable
  // must outlive its use.
  input.SetActiveCallback([&] { return allow; });
  EXPECT_FALSE(input.IsActive());
  allow = true;
  EXPECT_TRUE(input.IsActive());
}

}  // namespace
