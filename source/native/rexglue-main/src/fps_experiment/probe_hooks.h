#pragma once

#include <rex/ppc_context.h>

#include <cstdint>
#include <span>

// Diagnostic probe hooks, each switched by its mode word: who registers and removes
// updaters ("regprobe"), what is queued ("enqprobe"), which components come and go
// ("compprobe"), which objects receive certain messages ("listcand", "msgprobe"), how
// often stimuli switch ("stimprobe"), what settings are read ("setdump"), what a list
// holds ("listprobe"), and soldiers kept from sleeping inside their update ("nosleep").

// The ten message functions counted by "listcand"; the index is the kind.
std::span<const GuestAddress> MessageProbeFunctions();

// One line each with the host stack, the first 3001, 6001 and 8001 calls of their probe;
// an unreadable word of the key record or class word of an object reads as 0.
void RegLog(uint8_t* base, const char* name, uint32_t value, uint32_t key_record);
void EnqLog(uint8_t* base, const char* name, uint32_t pass, uint32_t updater);
void CompLog(uint8_t* base, const char* name, uint32_t owner, uint32_t component, uint32_t third);
// "listcand": the object is counted as a soldier receiver of the kind or as another one.
void RecordMessageProbe(uint8_t* base, uint32_t kind, uint32_t object);
// Called by the "ticks" report: the message keys counted since the last call ("msgprobe")
// and the receivers of each message function ("listcand"), then they start again.
void FpsListCandLog();
// "stackdump": the values and the host stack, at most one line per name every 5 s.
void FpsStackDump(const char* name, uint32_t r3, uint32_t r4, double f1);

void sub_82D4FC68(PPCContext& ctx, uint8_t* base);
void sub_82D4F320(PPCContext& ctx, uint8_t* base);
void sub_82D517A8(PPCContext& ctx, uint8_t* base);
void sub_82D51880(PPCContext& ctx, uint8_t* base);
void sub_83037550(PPCContext& ctx, uint8_t* base);
void sub_83037508(PPCContext& ctx, uint8_t* base);
void sub_832A4EA0(PPCContext& ctx, uint8_t* base);
void sub_832A5198(PPCContext& ctx, uint8_t* base);
void sub_833390C0(PPCContext& ctx, uint8_t* base);
void sub_83339288(PPCContext& ctx, uint8_t* base);
void sub_83338600(PPCContext& ctx, uint8_t* base);
void sub_832A8988(PPCContext& ctx, uint8_t* base);
void sub_832A9AC8(PPCContext& ctx, uint8_t* base);
void sub_832AA798(PPCContext& ctx, uint8_t* base);
void sub_832ABF30(PPCContext& ctx, uint8_t* base);
void sub_82E15AF0(PPCContext& ctx, uint8_t* base);
void sub_833E6050(PPCContext& ctx, uint8_t* base);
void sub_82D76860(PPCContext& ctx, uint8_t* base);
void sub_82E3D420(PPCContext& ctx, uint8_t* base);
void sub_830320E0(PPCContext& ctx, uint8_t* base);
