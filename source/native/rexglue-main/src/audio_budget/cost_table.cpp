/*
 * Looks up optional diagnostics exports of the runtime DLL, keeps cost counts for each key in a
 * fixed hash table, copies guest words into host order, and builds the events that carry these to
 * the runtime. An event is zeroed by StartAudioEvent first, then filled from guest reads,
 * snapshots or cost results, and last passed to RecordXmaLifeEvent. Lookups are cached for the
 * life of the process, including failed ones. The cost table is shared between threads under one
 * busy flag for each bucket, and a thread that finds a flag taken gives up its update instead of
 * waiting.
 */
#include "audio_budget/audio_budget.h"

#include <rex/kernel.h>
#include <rex/memory.h>
#include <windows.h>

#include <chrono>
#include <cstring>

#include "toolkit/guest_access.h"
#include "toolkit/hook_toolkit.h"

namespace {

// Must match the layout of XmaLifeEvent: a runtime that reports another size gets no events.
constexpr int32_t kEventSize = 4848;
// Must stay a power of two, because bucket indexes are masked with kCostBuckets - 1.
constexpr uint32_t kCostBuckets = 8192;
constexpr uint32_t kProbedBuckets = 16;

struct AudioDiagnostics {
  bool (*enabled)() = nullptr;
  void (*record)(const XmaLifeEvent&) = nullptr;
};

// The runtime's diagnostics, looked up once; both stay null unless the runtime records
// events of our size.
AudioDiagnostics ResolveAudioDiagnostics() {
  AudioDiagnostics found;
  HMODULE runtime = GetModuleHandleW(L"rexruntime.dll");
  if (runtime == nullptr) return found;
  const auto size = reinterpret_cast<int32_t (*)()>(
      reinterpret_cast<void*>(GetProcAddress(runtime, "rex_qz7_audio_sample_trace_event_size")));
  if (size == nullptr || size() != kEventSize) return found;
  found.enabled = reinterpret_cast<bool (*)()>(
      reinterpret_cast<void*>(GetProcAddress(runtime, "_ZN3rex5audio10diagnostic14XmaLifeEnabledEv")));
  found.record = reinterpret_cast<void (*)(const XmaLifeEvent&)>(reinterpret_cast<void*>(
      GetProcAddress(runtime, "_ZN3rex5audio10diagnostic13XmaLifeRecordERKNS1_12XmaLifeEventE")));
  // Both or neither: one missing export clears the other, so a non-null enabled also means a
  // usable record.
  if (found.enabled == nullptr || found.record == nullptr) found = {};
  return found;
}

const AudioDiagnostics& Diagnostics() {
  static const AudioDiagnostics diagnostics = ResolveAudioDiagnostics();
  return diagnostics;
}

using XmaThreadCost = void (*)(uint64_t*, uint64_t*, uint64_t*);
XmaThreadCost XmaThreadCostEntry() {
  // A null result is kept as well, so a runtime loaded after the first call is not noticed.
  static const auto entry = [] {
    HMODULE runtime = GetModuleHandleW(L"rexruntime.dll");
    return runtime == nullptr ? nullptr
                              : reinterpret_cast<XmaThreadCost>(
                                    reinterpret_cast<void*>(GetProcAddress(runtime, "rex_qz7_xma_thread_cost")));
  }();
  return entry;
}

// The plain fields may be touched only while holding busy, taken with an acquire exchange and
// given back with a release store. A key, once set, stays in its bucket for good; a reset clears
// only the counts.
struct CostBucket {
  std::atomic<uint32_t> busy{0};
  uint32_t key = 0;  // 0: empty
  uint32_t generation = 0;
  uint64_t count = 0;
  uint64_t sum = 0;
  uint64_t second_sum = 0;
};

CostBucket AudioCostTable[kCostBuckets];
std::atomic<uint32_t> cost_misses{0};
std::atomic<uint32_t> cost_generations{0};

// Leaves found at 0. Only a failed add raises the miss total; a failed lookup just reports it.
void GiveUp(AudioCostResult& result, bool count_miss) {
  result = {};
  result.misses = count_miss ? cost_misses.fetch_add(1) + 1 : cost_misses.load();
}

// Expects the caller to hold the bucket's busy flag, and releases it at the end.
void TakeMatch(AudioCostResult& result, CostBucket& bucket, uint32_t sum_value, uint32_t second_value, bool add,
               bool reset) {
  if (add) {
    bucket.count += 1;
    bucket.sum += sum_value;
    bucket.second_sum += second_value;
  }
  // Copied after the add but before the reset, so the caller gets the closing totals under the
  // generation they were counted in.
  result = {bucket.generation, 1, cost_misses.load(), bucket.count, bucket.sum, bucket.second_sum};
  if (reset) {
    bucket.generation = cost_generations.fetch_add(1) + 1;
    bucket.count = bucket.sum = bucket.second_sum = 0;
  }
  bucket.busy.store(0, std::memory_order_release);
}

}  // namespace

bool AudioSwitchOn(const wchar_t* name) { return qz7::EnvStartsWithOne(name, 4); }

namespace {

bool AnswerNo() { return false; }

// Starting value of audio_enabled_query. Several threads may run it at once, but they all store
// the same pointer, so the relaxed store is enough.
bool ResolveThenAsk() {
  const AudioDiagnostics& diagnostics = Diagnostics();
  const AudioEnabledQuery query = diagnostics.enabled != nullptr ? diagnostics.enabled : &AnswerNo;
  audio_enabled_query.store(query, std::memory_order_relaxed);
  return query();
}

}  // namespace

// Constant initialization makes the pointer callable even from static initializers that run before
// this file's own.
constinit std::atomic<AudioEnabledQuery> audio_enabled_query{&ResolveThenAsk};
const bool audio_sample_trace = AudioSwitchOn(L"QZ7_AUDIO_SAMPLE_TRACE");

void RecordAudioCost(AudioCostResult& result, uint32_t key, uint32_t sum_value, uint32_t second_value, bool add,
                     bool reset) {
  // Zero marks an empty bucket, so it cannot serve as a key.
  if (key == 0) {
    GiveUp(result, false);
    return;
  }
  // Drops the low five bits, so keys within the same 32 bytes share a home bucket and are told
  // apart by the key comparison. For example, 0x40001240 >> 5 is 0x2000092, masked to 0x92, so
  // buckets 146 to 161 are probed; near the end of the table the probe wraps to bucket 0.
  const uint32_t home = (key >> 5) & (kCostBuckets - 1);
  for (uint32_t probe = 0; probe < kProbedBuckets; ++probe) {
    CostBucket& bucket = AudioCostTable[(home + probe) & (kCostBuckets - 1)];
    // A busy bucket ends the search. Stepping over it could miss this very key there and claim a
    // second bucket for it further on.
    if (bucket.busy.exchange(1, std::memory_order_acquire) != 0) {
      GiveUp(result, add);
      return;
    }
    // Buckets are never emptied, so a key already in the table is met before any free bucket on
    // its path, and claiming the first free one makes no duplicate. A lookup leaves free buckets
    // alone and probes on.
    if (bucket.key == 0 && add) {
      bucket.key = key;
      bucket.generation = cost_generations.fetch_add(1) + 1;
      bucket.count = bucket.sum = bucket.second_sum = 0;
    }
    if (bucket.key == key) {
      TakeMatch(result, bucket, sum_value, second_value, add, reset);
      return;
    }
    bucket.busy.store(0, std::memory_order_release);
  }
  GiveUp(result, add);
}

bool ReadGuestWordArray(uint32_t address, uint32_t* words, size_t count) {
  // Computed in 64 bits so a range past the 4 GiB guest space is seen: one word at 0xFFFFFFFC ends
  // at 0xFFFFFFFF and passes, two words end at 0x100000003 and are refused.
  const uint64_t last = uint64_t{address} + 4 * count - 1;
  if (address < 0x10000 || count == 0 || last > 0xFFFFFFFFull) return false;
  rex::system::KernelState* kernel = rex::system::kernel_state();
  if (kernel == nullptr || kernel->memory() == nullptr) return false;
  rex::memory::Memory& memory = *kernel->memory();
  rex::memory::BaseHeap* heap = memory.LookupHeap(address);
  // One host offset is applied to the whole range, so both ends must belong to the same heap.
  if (heap == nullptr || heap != memory.LookupHeap(static_cast<uint32_t>(last))) return false;
  if (heap->QueryRangeAccess(address, static_cast<uint32_t>(last)) == 0) return false;
  // The heap's answer decides; the copy cannot fault, and a range given back since reads
  // as unreadable.
  const uint8_t* host = memory.virtual_membase() + address + heap->host_address_offset();
  if (!CopyFaultTolerant(words, host, 4 * count)) return false;
  for (size_t i = 0; i < count; ++i) words[i] = __builtin_bswap32(words[i]);
  return true;
}

bool ReadAudioWord(uint32_t address, uint32_t& word) { return ReadGuestWordArray(address, &word, 1); }

// The key is used as the guest address of the voice block. Readers must test flags before relying
// on either array.
void ReadVoiceSnapshot(VoiceSnapshot& snapshot, uint32_t key) {
  snapshot = {};
  if (!ReadGuestWords(key, snapshot.voice)) return;
  snapshot.flags |= 1;
  const uint32_t entries = snapshot.voice[18];
  // Word 14 is followed as the sub-block address only when word 18 lies between 1 and 16.
  if (entries >= 1 && entries <= 16 && ReadGuestWords(snapshot.voice[14], snapshot.sub_block)) snapshot.flags |= 2;
}

void CollectGuestStackChain(GuestStackChain& chain, uint32_t r1) {
  chain = {};
  uint32_t frame = r1;
  while (chain.count < 15) {
    uint32_t next = 0;
    uint32_t saved_return = 0;
    if (!ReadAudioWord(frame, next)) return;
    // Each link must be 16-byte aligned, higher than the last and at most 1 MiB away, so a damaged
    // chain ends the walk and cannot loop. With r1 at 0x70001000 holding 0x70001060, the link
    // passes and the return address is read at 0x70001058.
    if (next % 16 != 0 || next <= frame || next - frame > 0x100000) return;
    if (!ReadAudioWord(next - 8, saved_return)) return;
    chain.pairs[chain.count][0] = next;
    chain.pairs[chain.count][1] = saved_return;
    chain.count += 1;
    frame = next;
  }
}

void StoreStackChain(XmaLifeEvent& event, uint32_t r1) {
  GuestStackChain chain;
  CollectGuestStackChain(chain, r1);
  event.stack_count = chain.count;
  // Copies as many bytes as the event's array has, so that array must not be larger than
  // chain.pairs.
  std::memcpy(event.stack, chain.pairs, sizeof(event.stack));
}

uint64_t AudioNowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool ReadXmaThreadCost(uint64_t& first, uint64_t& second, uint64_t& third) {
  first = second = third = 0;
  const XmaThreadCost entry = XmaThreadCostEntry();
  if (entry == nullptr) return false;
  entry(&first, &second, &third);
  return true;
}

void StartAudioEvent(XmaLifeEvent& event, uint32_t kind) {
  // Needed before any fill, since flags are built up with |= and fields a caller skips must read
  // as zero.
  std::memset(&event, 0, sizeof(event));
  event.kind = kind;
  event.marker = 0xFFFFFFFF;
}

// The caller must keep at + count within the event's word array; nothing here checks it.
void StoreEventWords(XmaLifeEvent& event, size_t at, uint32_t address, size_t count, uint32_t& flags, uint32_t bit) {
  if (ReadGuestWordArray(address, &event.words[at], count)) {
    flags |= bit;
  } else {
    std::memset(&event.words[at], 0, 4 * count);
  }
}

void StoreCostResult(XmaLifeEvent& event, const AudioCostResult& cost) {
  event.cost_generation = cost.generation;
  event.cost_found = cost.found;
  event.cost_misses = cost.misses;
  event.cost_count = cost.count;
  event.cost_sum = cost.sum;
  event.cost_second_sum = cost.second_sum;
}

void RecordXmaLifeEvent(const XmaLifeEvent& event) {
  const AudioDiagnostics& diagnostics = Diagnostics();
  if (diagnostics.record != nullptr) diagnostics.record(event);
}

namespace {

// The low words of r3, r0, r1, r2 and r4 to r31.
void StoreEventRegisters(XmaLifeEvent& event, const PPCContext& ctx) {
  // From index 4 on, index and register number agree; only the first four entries are shifted to
  // put r3 first.
  const PPCRegister* const order[] = {&ctx.r3,  &ctx.r0,  &ctx.r1,  &ctx.r2,  &ctx.r4,  &ctx.r5,  &ctx.r6,  &ctx.r7,
                                      &ctx.r8,  &ctx.r9,  &ctx.r10, &ctx.r11, &ctx.r12, &ctx.r13, &ctx.r14, &ctx.r15,
                                      &ctx.r16, &ctx.r17, &ctx.r18, &ctx.r19, &ctx.r20, &ctx.r21, &ctx.r22, &ctx.r23,
                                      &ctx.r24, &ctx.r25, &ctx.r26, &ctx.r27, &ctx.r28, &ctx.r29, &ctx.r30, &ctx.r31};
  for (size_t i = 0; i < std::size(order); ++i) event.registers[i] = order[i]->u32;
}

}  // namespace

// Words: 0..31 the voice block, 32..63 the same again, 64..191 the object, 192..203 the
// record, 204..223 the first 20 voice words; values[0] r5.
void RecordAudioEvent(uint32_t kind, uint32_t voice, uint32_t object, uint32_t record, const PPCContext& ctx) {
  XmaLifeEvent event;
  StartAudioEvent(event, kind);
  event.start_ns = AudioNowNs();
  event.producer = 1;
  event.voice = voice;
  event.guest_lr = static_cast<uint32_t>(ctx.lr);
  event.values[0] = ctx.r5.u32;
  event.object = object;
  event.record = record;
  // The voice block is read afresh for each of its three places, each with its own flag, so the
  // copies can differ if the guest writes in between.
  StoreEventWords(event, 0, voice, 32, event.flags, 1);
  StoreEventWords(event, 32, voice, 32, event.flags2, 8);
  StoreEventWords(event, 64, object, 128, event.flags2, 1);
  StoreEventWords(event, 192, record, 12, event.flags2, 2);
  StoreEventWords(event, 204, voice, 20, event.flags2, 4);
  StoreEventRegisters(event, ctx);
  StoreStackChain(event, ctx.r1.u32);
  // Taken after the guest reads and the stack walk, so the duration is the cost of building the
  // event, without handing it over.
  event.end_ns = AudioNowNs();
  event.duration_ns = event.end_ns - event.start_ns;
  RecordXmaLifeEvent(event);
}

// Values: r4, r5, r3 after. Words: 0..31 and 32..39 the voice block and sub-block before,
// 40..71 and 72..79 after, 80..111 the block at word 5 of the voice after (flags2 bit 2).
void EmitVoiceCostEvent(uint32_t kind, uint32_t voice, uint32_t lr, uint32_t r4, uint32_t r5, uint32_t r3_after,
                        uint32_t sequence, const VoiceSnapshot& before, const VoiceSnapshot& after,
                        uint64_t call_start_ns, uint64_t call_end_ns, uint64_t hook_ns, const AudioCostResult& cost) {
  XmaLifeEvent event;
  StartAudioEvent(event, kind);
  event.voice = voice;
  event.guest_lr = lr;
  event.values[0] = r4;
  event.values[1] = r5;
  event.values[2] = r3_after;
  event.sequence = sequence;
  event.flags = before.flags;
  // The snapshot uses only the values 1 and 2, which leaves 4 free for the extra block read below.
  event.flags2 = after.flags;
  event.start_ns = call_start_ns;
  event.end_ns = call_end_ns;
  // The caller's own hook time, not end minus start as in RecordAudioEvent.
  event.duration_ns = hook_ns;
  StoreCostResult(event, cost);
  std::memcpy(&event.words[0], before.voice.data(), sizeof(before.voice));
  std::memcpy(&event.words[32], before.sub_block.data(), sizeof(before.sub_block));
  std::memcpy(&event.words[40], after.voice.data(), sizeof(after.voice));
  std::memcpy(&event.words[72], after.sub_block.data(), sizeof(after.sub_block));
  // Word 5 is an address only if the voice block was really read.
  if ((after.flags & 1) != 0) StoreEventWords(event, 80, after.voice[5], 32, event.flags2, 4);
  RecordXmaLifeEvent(event);
}
