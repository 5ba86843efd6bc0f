/*
 * Drives the recording of job events and the dumps they trigger, with programmable doubles in
 * place of the game functions. A test writes node and queue words into guest memory, calls a hook
 * with a PPCContext or records an event directly, then reads the result from the bucket rings, the
 * trace files or the captured log. The history is shared by the whole process and the fixture does
 * not clear it, so the JobHistory tests use node addresses of their own and compare counters with
 * values taken beforehand.
 */
#include "traces/job_node_history.h"
#include "traces/job_queue_trace.h"

#include <gtest/gtest.h>
#include <rex/translated.h>
#include <windows.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"

// The job node history with QZ7_JOB_TRACE set. Every dump kind is written once per
// process, so each JobDump* suite runs in a process of its own; the JobHistory suite
// never starts a dump. Nodes lie in the guest window from 0xFFC40000.

namespace {

namespace fs = std::filesystem;
using fixtures::GuestMemory;
using rex::translated::FindDouble;

// Appears as FFC46180 in the dumps; the double pop and double push tests trigger on this queue.
constexpr uint32_t kQueue = kWatchedJobQueue;
// Also inside the window, so its head word can be read, but a push of its own head triggers no
// dump.
constexpr uint32_t kOtherQueue = 0xFFC46200;

// Gives each test committed window memory, a trace path in a temporary directory and a log
// capture, and undoes what it changed outside itself.
class JobWindow : public testing::Test {
 protected:
  JobWindow() {
    guest.Commit(kJobWindowBegin, kJobWindowEnd - kJobWindowBegin);
    SetEnvironmentVariableW(L"QZ7_JOB_TRACE_FILE", trace.wstring().c_str());
  }
  ~JobWindow() override {
    SetEnvironmentVariableW(L"QZ7_JOB_TRACE_FILE", nullptr);
    // The doubles are looked up by address and outlive the fixture, while their behaviours may
    // capture a test's locals, so they must be reset here. An address programmed twice is listed,
    // and reset, twice.
    for (uint32_t address : programmed) FindDouble(address)->Reset();
  }

  // A node with its header, callback and owner.
  void Node(uint32_t node, uint64_t header = 0x0000000400000000, uint32_t owner = kQueue) {
    // The header's high word lies at the lower address: 0x0000000500000000 puts 5 at +0 and 0 at
    // +4. The counter the guards compare is in that high word.
    guest.WriteU32(node, static_cast<uint32_t>(header >> 32));
    guest.WriteU32(node + 4, static_cast<uint32_t>(header));
    // Derived from the address so that a record can be matched to its node: 0xFFC40200 gets the
    // callback 0x82C00200.
    guest.WriteU32(node + 8, 0x82C00000 + (node & 0xFFFF));
    // The owner at +0x10 is the last word, which makes a node 20 bytes long. The payload at +0x0C
    // is left as it was.
    guest.WriteU32(node + 0x10, owner);
  }
  // Records without going through a hook. The default queue is not the watched one, so a call that
  // names only a node and an operation stays clear of the queue triggers.
  void Record(uint32_t op, uint32_t node, uint32_t queue = kOtherQueue, uint32_t lr = 0x83000000,
              uint32_t extra = 0) {
    PPCContext ctx{};
    RecordJobEvent(op, node, queue, lr, extra, guest.base(), &ctx, 0, 0);
  }
  // Pops `node` from the watched queue through the pop hook.
  void Pop(uint32_t node) {
    // The popped node is known only from r3 after the game function returns, so the double has to
    // put it there.
    Program(0x8323EB20, [node](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = node; });
    PPCContext ctx{};
    ctx.r3.u64 = kQueue;
    ctx.lr = 0x83240100;
    sub_8323EB20(ctx, guest.base());
  }
  void Program(uint32_t address, rex::translated::TranslatedDouble::Behaviour behaviour) {
    FindDouble(address)->Program(std::move(behaviour));
    programmed.push_back(address);
  }
  // Repeats the recorder's mapping and must stay equal to it. Each 16 bytes get the next of 2048
  // buckets, so 0xFFC40200 gives index 0x20 and addresses 0x8000 apart share one.
  static JobHistoryBucket& BucketOf(uint32_t node) { return TheJobNodeHistory().buckets[(node >> 4) & 0x7FF]; }
  // A missing file reads as empty text, so comparing with an empty string also covers a dump that
  // was not written.
  std::string File(const char* suffix = "") const {
    const fs::path path = trace.string() + suffix;
    return fs::exists(path) ? fixtures::ReadFile(path) : std::string();
  }

  GuestMemory guest;
  fixtures::TempDir dir;
  // Built from dir, which must therefore be declared before it.
  fs::path trace = dir / "jobs.txt";
  fixtures::LogCapture log;
  std::vector<uint32_t> programmed;
};

using JobHistory = JobWindow;

TEST_F(JobHistory, OnlyNodesInsideTheWindowAreRecordedAndNumbered) {
  const uint64_t before = TheJobNodeHistory().sequence.load();
  // The end of the window is exclusive: kJobWindowEnd is refused here, while kJobWindowEnd - 1 is
  // accepted below although it is not aligned to 16.
  for (uint32_t outside : {kJobWindowBegin - 16, kJobWindowBegin - 1, kJobWindowEnd, 0u, 0x40000000u}) {
    Record(kCancelEnter, outside);
  }
  EXPECT_EQ(TheJobNodeHistory().sequence.load(), before);
  for (uint32_t inside : {kJobWindowBegin, kJobWindowEnd - 1, kJobWindowEnd - 16}) Record(kCancelEnter, inside);
  EXPECT_EQ(TheJobNodeHistory().sequence.load(), before + 3);
  EXPECT_EQ(BucketOf(kJobWindowEnd - 16).node, kJobWindowEnd - 16);
}

TEST_F(JobHistory, ARecordHoldsTheNodeAndQueueWordsOfItsMoment) {
  const uint32_t node = 0xFFC40200;
  // Both header words are nonzero and different, so a record that swapped or lost one would show.
  Node(node, 0x0000000600000001);
  guest.WriteU32(node + 0x0C, 0x1234);
  guest.WriteU32(kOtherQueue + 4, node);
  PPCContext ctx{};
  RecordJobEvent(kEnqueueEnter, node, kOtherQueue, 0x83000010, 7, guest.base(), &ctx, 11, 12);
  const JobHistoryBucket& bucket = BucketOf(node);
  ASSERT_EQ(bucket.count, 1u);
  const JobEventRecord& r = bucket.ring[0];
  EXPECT_EQ(r.header, 0x0000000600000001u);
  EXPECT_EQ(r.callback, 0x82C00200u);
  EXPECT_EQ(r.payload, 0x1234u);
  EXPECT_EQ(r.owner, kQueue);
  EXPECT_EQ(r.head, node);
  EXPECT_EQ(r.context, reinterpret_cast<uintptr_t>(&ctx));
  EXPECT_EQ(r.thread, GetCurrentThreadId());
  EXPECT_EQ(r.lr, 0x83000010u);
  EXPECT_EQ(r.extra, 7u);
  EXPECT_EQ(r.replaced, 11u);
  EXPECT_EQ(r.written, 12u);
  // A queue outside the window has no head word.
  Record(kEnqueueEnter, node, 0x40001000);
  // The head is given as 0 instead of being read from memory that may not be there.
  EXPECT_EQ(bucket.ring[1].head, 0u);
}

TEST_F(JobHistory, TheRingKeepsTheNewest64AndANodeFarAwayTakesTheBucket) {
  const uint32_t node = 0xFFC40300;
  // The return addresses run from 0x83000000 to 0x83000040. Record number 64, counted from 0, goes
  // to slot 64 % 64 = 0, while count goes on to 65.
  for (int i = 0; i < 65; ++i) Record(kCancelEnter, node, kOtherQueue, 0x83000000 + i);
  JobHistoryBucket& bucket = BucketOf(node);
  EXPECT_EQ(bucket.count, 65u);
  EXPECT_EQ(bucket.ring[0].lr, 0x83000040u) << "the 65th record overwrote the first";
  EXPECT_EQ(bucket.ring[1].lr, 0x83000001u);

  Record(kCancelEnter, node + 0x8000);  // 32 KiB away: the same bucket
  EXPECT_EQ(bucket.node, node + 0x8000);
  EXPECT_EQ(bucket.count, 1u);
  // Slot 1 held a record of the old node, so a number of 0 shows that the ring was cleared when
  // the bucket changed hands.
  EXPECT_EQ(bucket.ring[1].seq, 0u);
}

TEST_F(JobHistory, ABusyBucketDropsTheRecordButNotItsNumber) {
  const uint32_t node = 0xFFC40400;
  Record(kCancelEnter, node);
  JobHistoryBucket& bucket = BucketOf(node);
  const uint64_t dropped = TheJobNodeHistory().dropped.load();
  const uint64_t sequence = TheJobNodeHistory().sequence.load();
  // Plays another thread in the middle of a write. The recorder must give up rather than wait,
  // since only this thread could clear the flag.
  bucket.busy.store(1);
  Record(kCancelEnter, node);
  bucket.busy.store(0);
  EXPECT_EQ(TheJobNodeHistory().dropped.load(), dropped + 1);
  // The number is used up although no record was stored, so a gap in the numbers marks a dropped
  // record.
  EXPECT_EQ(TheJobNodeHistory().sequence.load(), sequence + 1);
  EXPECT_EQ(bucket.count, 1u);
}

TEST_F(JobHistory, HooksRecordAroundTheirGameFunctionsWithTheEntryValues) {
  const uint32_t node = 0xFFC40500;
  Node(node);
  // The game function changes the registers; both records keep the entry values.
  for (uint32_t address : {0x8323EC58u, 0x8323FDF8u, 0x8323F850u}) {
    // Leaves 1 and 2 in the argument registers, so a hook that read them after the call would
    // record those instead of the node, the queue or the 9.
    Program(address, [](PPCContext& ctx, uint8_t*) {
      ctx.r3.u64 = 1;
      ctx.r4.u64 = 2;
    });
  }
  PPCContext ctx{};
  ctx.r3.u64 = node;
  ctx.r4.u64 = 9;
  sub_8323EC58(ctx, guest.base());
  ctx = PPCContext{};
  ctx.r3.u64 = kOtherQueue;
  ctx.r4.u64 = node;
  sub_8323FDF8(ctx, guest.base());
  // The first two return addresses are recorded and the third is not: 2 cancel, 2 enqueue and 2 *
  // 2 callback records make 8.
  for (uint64_t lr : {0x83240660u, 0x8323ED1Cu, 0x83000000u}) {
    ctx = PPCContext{};
    ctx.r4.u64 = node;
    ctx.lr = lr;
    sub_8323F850(ctx, guest.base());
  }
  const JobHistoryBucket& bucket = BucketOf(node);
  ASSERT_EQ(bucket.count, 8u) << "the callback hook records only for its two callers";
  const uint32_t ops[] = {kCancelEnter, kCancelDone, kEnqueueEnter, kEnqueueDone,
                          kCallbackEnter, kCallbackDone, kCallbackEnter, kCallbackDone};
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(bucket.ring[i].op, ops[i]) << i;
    EXPECT_EQ(bucket.ring[i].node, node) << i;
  }
  EXPECT_EQ(bucket.ring[1].extra, 9u);
  EXPECT_EQ(bucket.ring[3].queue, kOtherQueue);
  // The game function runs for the third caller too; only the recording is skipped.
  EXPECT_EQ(FindDouble(0x8323F850)->call_count(), 3u);
}

TEST_F(JobHistory, TheChainHookGivesItsThreadAnOriginNode) {
  const uint32_t chain = 0xFFC40600, inner = 0xFFC40610, elsewhere = 0xFFC40620;
  Program(0x832405A0, [&](PPCContext&, uint8_t*) {
    Record(kCancelEnter, inner);
    // Joined inside the double, so this thread records while the chain call is still open and its
    // 0 shows that the origin belongs to one thread.
    std::thread([&] { Record(kCancelEnter, elsewhere); }).join();
  });
  PPCContext ctx{};
  ctx.r3.u64 = chain;
  sub_832405A0(ctx, guest.base());
  EXPECT_EQ(BucketOf(chain).ring[0].op, kChainEnter);
  EXPECT_EQ(BucketOf(inner).ring[0].origin, chain);
  EXPECT_EQ(BucketOf(elsewhere).ring[0].origin, 0u) << "another thread's";
  Record(kCancelEnter, inner);
  EXPECT_EQ(BucketOf(inner).ring[1].origin, 0u) << "restored after the chain call";
  // The origin must be put back on the way out of an exception too, or later records of this
  // thread would carry a finished chain.
  Program(0x832405A0, [](PPCContext&, uint8_t*) { throw std::runtime_error("the game's own exception"); });
  EXPECT_THROW(sub_832405A0(ctx, guest.base()), std::runtime_error);
  Record(kCancelEnter, inner);
  EXPECT_EQ(BucketOf(inner).ring[2].origin, 0u) << "restored when the chain call unwinds";
}

TEST_F(JobHistory, ManyThreadsNumberEveryRecordOnce) {
  const uint64_t before = TheJobNodeHistory().sequence.load();
  const uint64_t dropped = TheJobNodeHistory().dropped.load();
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Four neighbouring nodes mean four buckets, each tried 8 * 125 = 1000 times, so the threads
      // really compete for them.
      for (int i = 0; i < 500; ++i) Record(kCancelEnter, 0xFFC41000 + 16 * (i % 4), kOtherQueue, 0x83000000 + t);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(TheJobNodeHistory().sequence.load(), before + 4000);
  std::set<uint64_t> seqs;
  uint64_t stored = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const JobHistoryBucket& bucket = BucketOf(0xFFC41000 + 16 * i);
    stored += bucket.count;
    // Numbers must be unique over all 4 * 64 slots. The check relies on full rings, because empty
    // slots would repeat the number 0.
    for (const JobEventRecord& r : bucket.ring) EXPECT_TRUE(seqs.insert(r.seq).second);
  }
  // A record refused by a busy bucket counts as dropped, so stored and dropped together account
  // for each of the 8 * 500 attempts.
  EXPECT_EQ(stored + TheJobNodeHistory().dropped.load() - dropped, 4000u);
  EXPECT_TRUE(log.texts().empty());
}

// The push hook records its window nodes around the game with the entry values.
TEST_F(JobHistory, ThePushRecordsItsWindowNodesAroundTheGame) {
  const uint32_t node = 0xFFC40800;
  Node(node);
  // Overwrites all three arguments, so the queue and node in the second record must have been
  // saved before the call.
  Program(0x8323EAA0, [](PPCContext& ctx, uint8_t*) {
    ctx.r3.u64 = 0;
    ctx.r4.u64 = 0;
    ctx.r5.u64 = 9;
  });
  const uint64_t before = TheJobNodeHistory().sequence.load();
  PPCContext ctx{};
  ctx.r3.u64 = kOtherQueue;
  ctx.r4.u64 = node;
  ctx.r5.u64 = 2;
  ctx.lr = 0x83240200;
  sub_8323EAA0(ctx, guest.base());
  const JobHistoryBucket& bucket = BucketOf(node);
  ASSERT_EQ(bucket.node, node);
  ASSERT_EQ(bucket.count, 2u);
  // The first record carries the kind from r5. The second carries 0, neither that 2 nor the 9 the
  // double leaves in r5.
  const uint32_t ops[] = {kPushEnter, kPushDone}, extras[] = {2, 0};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(bucket.ring[i].op, ops[i]);
    EXPECT_EQ(bucket.ring[i].queue, kOtherQueue);
    EXPECT_EQ(bucket.ring[i].lr, 0x83240200u);
    EXPECT_EQ(bucket.ring[i].extra, extras[i]);
    EXPECT_EQ(bucket.ring[i].context, reinterpret_cast<uintptr_t>(&ctx));
  }
  ctx.r3.u64 = kOtherQueue;
  ctx.r4.u64 = 0xFFC70000;  // outside the window
  sub_8323EAA0(ctx, guest.base());
  EXPECT_EQ(TheJobNodeHistory().sequence.load(), before + 2);
  EXPECT_EQ(FindDouble(0x8323EAA0)->call_count(), 2u);
}

// Pushes of a node outside the window: nothing recorded, and the first push of kind 4
// whose node is already its queue's head logs the host stack, once.
TEST_F(JobHistory, ThePushOfItsQueuesHeadIsObservedOnceWithTheHostStack) {
  constexpr uint32_t kHeapQueue = 0x40000100, kHeapNode = 0x40000800;
  guest.Commit(0x40000000, 0x1000);
  // The queue's head word is at +4, outside the window as well as inside it.
  guest.WriteU32(kHeapQueue + 4, kHeapNode);
  Program(0x8323EAA0, {});
  const uint64_t before = TheJobNodeHistory().sequence.load();
  struct Push {
    uint32_t queue, node, kind;
  };
  // Each entry fails one condition: the wrong kind, a node that is not the head, a queue without
  // memory, and a null queue. The last queue is 0x40000FFA, whose head word at 0x40000FFE runs
  // past the committed end at 0x40001000.
  const Push ignored[] = {{kHeapQueue, kHeapNode, 3},      {kHeapQueue, kHeapNode + 16, 4},
                          {0x50000000, kHeapNode, 4},      {0, 0, 4},
                          {kHeapQueue + 0xEFA, kHeapNode, 4}};
  const auto push = [&](const Push& p) {
    PPCContext ctx{};
    ctx.r3.u64 = p.queue;
    ctx.r4.u64 = p.node;
    ctx.r5.u64 = p.kind;
    ctx.lr = 0x83240300;
    sub_8323EAA0(ctx, guest.base());
  };
  // These go first: had one of them been taken for a match, it would have used up the single
  // observation.
  for (const Push& p : ignored) push(p);
  EXPECT_EQ(log.Count("QZ7 pool observation"), 0u);
  push({kHeapQueue, kHeapNode, 4});
  push({kHeapQueue, kHeapNode, 4});
  EXPECT_EQ(log.Count("QZ7 pool observation: incoming node already equals head at function entry: queue=40000100 "
                      "node=40000800 lr=83240300"),
            1u);
  // The innermost frame must lie in the test program itself. The offset is left out of the
  // comparison because it changes with each build.
  char own_module[64];
  std::snprintf(own_module, sizeof(own_module), "QZ7 pool observation frame 0: host_module=%llX rva=",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr))));
  EXPECT_EQ(log.Count(own_module), 1u);
  const size_t frames = log.Count("QZ7 pool observation frame ");
  EXPECT_GE(frames, 2u);
  EXPECT_LE(frames, 24u);
  EXPECT_EQ(TheJobNodeHistory().sequence.load(), before);
  EXPECT_EQ(FindDouble(0x8323EAA0)->call_count(), std::size(ignored) + 2);
}

TEST_F(JobHistory, GuardsIgnoreFillsAndCopiesThatCannotHitAPoppedNode) {
  const uint32_t node = 0xFFC40700;
  Node(node, 0x0000000800000000);
  // Marks the node as popped without a pop, so the fills and copies below meet a watched node and
  // are ignored for their own reasons.
  JobNodeState(node).store(1);
  for (uint32_t address : {0x83A34EE0u, 0x83A34F80u}) Program(address, {});
  const auto fill = [&](uint32_t destination, uint32_t value, uint32_t length) {
    PPCContext ctx{};
    ctx.r3.u64 = destination;
    ctx.r4.u64 = value;
    ctx.r5.u64 = length;
    sub_83A34EE0(ctx, guest.base());
  };
  fill(node, 0x101, 0x40);     // a fill byte other than 0
  fill(node, 0x80, 0x40);      // its high bit set
  fill(node, 0, 16);           // covers only the first 16 bytes of the node
  fill(node - 0x10, 0, 0x23);  // ends a byte short of the node's 20
  fill(0x40000000, 0, 0x100);  // misses the window
  // The double copies nothing, so the guard can judge only by the header it reads at the source,
  // and the node keeps its header from one call to the next.
  const auto copy = [&](uint32_t source_header_high, uint32_t source) {
    guest.WriteU32(source, source_header_high);
    PPCContext ctx{};
    ctx.r3.u64 = node;
    ctx.r4.u64 = source;
    ctx.r5.u64 = 0x20;
    sub_83A34F80(ctx, guest.base());
  };
  copy(8, 0xFFC50000);  // the same counter
  copy(9, 0xFFC50000);  // bit 0 does not count
  copy(12, 0xFFC50000);  // a larger counter
  Node(node, 0x0000000200000000);
  copy(0, 0xFFC50000);  // a lower counter, below a node counter under 4
  // The counter is still 8 and the source's 4 is lower, so the bit at 52 is what makes the guard
  // ignore this copy.
  Node(node, 0x0010000800000000);
  copy(4, 0xFFC50000);  // a lower counter, below a header with bits from 52 on
  Node(node, 0x0000000800000000);
  PPCContext unmapped{};
  unmapped.r3.u64 = node;
  unmapped.r4.u64 = 0x50000000;  // no memory there: no match, no fault
  unmapped.r5.u64 = 0x20;
  sub_83A34F80(unmapped, guest.base());
  EXPECT_EQ(FindDouble(0x83A34EE0)->call_count(), 5u);
  EXPECT_EQ(FindDouble(0x83A34F80)->call_count(), 6u);
  EXPECT_TRUE(log.texts().empty());
  EXPECT_FALSE(fs::exists(trace.string() + ".zero"));
  EXPECT_FALSE(fs::exists(trace.string() + ".copy"));
  // The state outlives the test, and a node left marked as popped could set off a dump elsewhere
  // in the process.
  JobNodeState(node).store(0);
}

TEST_F(JobWindow, JobDumpDoublePop) {
  const uint32_t node = 0xFFC40100;
  Node(node + 8);
  Pop(node + 8);
  Pop(node + 8);
  EXPECT_TRUE(log.texts().empty()) << "a node off the 16-byte grid";
  Node(node);
  // 0xFFC40108 and 0xFFC40100 share a bucket, so this pop takes it over and starts its count
  // again. That is why the dump below lists 2 records, not 4.
  Pop(node);
  EXPECT_TRUE(log.texts().empty());
  Pop(node);
  EXPECT_TRUE(log.Contains("QZ7 node history trigger: node=FFC40100 queue=FFC46180 records=2 dropped=0"));
  EXPECT_EQ(log.Count("QZ7 node history: seq="), 2u);
  const std::string text = File();
  EXPECT_NE(text.find("trigger_node=FFC40100 lr=83240100 sequence="), std::string::npos) << text;
  EXPECT_NE(text.find("records=2 dropped=0 abort=0 reason=0000D001 host_thread="), std::string::npos) << text;
  EXPECT_NE(text.find("op=pop_done node=FFC40100 queue=FFC46180 head=00000000 header=0000000400000000"),
            std::string::npos)
      << text;

  // Once per process: a later inconsistency neither logs nor writes.
  log.Clear();
  // With the file and the log emptied, anything the third pop wrote would be seen.
  fs::remove(trace);
  Pop(node);
  EXPECT_TRUE(log.texts().empty());
  EXPECT_FALSE(fs::exists(trace));
}

TEST_F(JobWindow, JobDumpDoublePush) {
  const uint32_t node = 0xFFC40120;
  Node(node);
  Record(kPushDone, node, kQueue, 0x8324069C);
  Record(kPushDone, node, kQueue, 0x8324069C);
  EXPECT_TRUE(log.texts().empty()) << "push ends are no pushes";
  Record(kPushEnter, node, kQueue, 0x83000000);
  Record(kPushEnter, node, kQueue, 0x83000000);
  EXPECT_TRUE(log.texts().empty()) << "a second push from another caller";
  // Only this push meets all conditions: the start of a push, on the watched queue, from this
  // return address, of a node already pushed. It is the fifth record, and the dump includes it.
  Record(kPushEnter, node, kQueue, 0x8324069C);
  EXPECT_TRUE(log.Contains("QZ7 node history trigger: node=FFC40120 queue=FFC46180 records=5"));
  EXPECT_NE(File().find("reason=0000D002"), std::string::npos);
}

TEST_F(JobWindow, JobDumpPushOfTheHead) {
  const uint32_t node = 0xFFC40140;
  Node(node);
  // The head of another queue, and an operation other than a push on a node off the grid.
  guest.WriteU32(kOtherQueue + 4, node);
  Record(kPushEnter, node, kOtherQueue, 0x83000000, 4);
  guest.WriteU32(kQueue + 4, node + 8);
  // The queue's head is this very node, so the match alone must not trigger.
  Record(kCancelEnter, node + 8, kQueue);
  EXPECT_TRUE(log.texts().empty());
  guest.WriteU32(kQueue + 4, node);
  Record(kPushEnter, node, kQueue, 0x83000000, 4);
  EXPECT_TRUE(log.Contains("QZ7 node history trigger: node=FFC40140"));
  // The reason here is 4, the same as the kind passed with the push, where the other triggers have
  // codes such as 0000D001.
  EXPECT_NE(File().find("reason=00000004"), std::string::npos);
}

TEST_F(JobWindow, JobDumpZeroFill) {
  const uint32_t node = 0xFFC40160;
  Node(node, 0x0000000500000000);
  Pop(node);
  // Clears the node whatever length was asked for, so the values after the call differ from those
  // the hook must read before it.
  Program(0x83A34EE0, [&](PPCContext&, uint8_t*) {
    for (uint32_t i = 0; i < 0x20; i += 4) guest.WriteU32(node + i, 0);
  });
  PPCContext ctx{};
  ctx.r3.u64 = node - 0x10;
  ctx.r4.u64 = 0x1200;  // the fill byte is the low byte: 0
  ctx.r5.u64 = 0x10 + 19;
  ctx.lr = 0x83111111;
  sub_83A34EE0(ctx, guest.base());
  EXPECT_EQ(File(".zero"), "") << "one byte short of the node's 20";
  // The short fill above went through the same double and cleared the node, so its header is
  // needed again for the before values.
  Node(node, 0x0000000500000000);
  // 0x10 bytes in front of the node and its 20 make 0x24, the length in the report.
  ctx.r5.u64 = 0x10 + 20;
  sub_83A34EE0(ctx, guest.base());
  const std::string zero = File(".zero");
  EXPECT_NE(zero.find("original_memset lr=83111111 pool=FFC46180 begin=FFC40150 length=00000024 node=FFC40160\n"
                      "before=0000000500000000 callback_before=82C00160 after=0000000000000000 callback_after=00000000 "
                      "thread="),
            std::string::npos)
      << zero;
  EXPECT_NE(File().find("reason=0000D003"), std::string::npos);
}

TEST_F(JobWindow, JobDumpCopyLoweringTheCounter) {
  const uint32_t node = 0xFFC40180;
  // Bit 0 does not count, so a header word of 5 is a counter of 4. The source's 2 is lower, which
  // makes the copy a match.
  Node(node, 0x0000000500000000);  // the lowest counter watched: 4
  Pop(node);
  guest.WriteU32(0xFFC50000, 0x00000002);
  guest.WriteU32(0xFFC50004, 0);
  Program(0x83A34F80, {});
  PPCContext ctx{};
  ctx.r3.u64 = node;
  ctx.r4.u64 = 0xFFC50000;
  // The guard needs the whole 8-byte header to be covered: 7 bytes are ignored and 8 are reported.
  ctx.r5.u64 = 7;
  ctx.lr = 0x83222222;
  sub_83A34F80(ctx, guest.base());
  EXPECT_EQ(File(".copy"), "") << "one byte short of the header";
  ctx.r5.u64 = 8;
  sub_83A34F80(ctx, guest.base());
  EXPECT_NE(File(".copy").find("original_copy lr=83222222 begin=FFC40180 source=FFC50000 length=00000008 node=FFC40180\n"
                               "before=0000000500000000 source_header=0000000200000000"),
            std::string::npos)
      << File(".copy");
  EXPECT_NE(File().find("reason=0000D004"), std::string::npos);
}

TEST_F(JobWindow, JobDumpAbortAndOrigin) {
  const uint32_t node = 0xFFC401A0, chain = 0xFFC401C0;
  Node(node);
  ASSERT_TRUE(fixtures::WriteFile(trace, "someone else's"));
  // Gives the node one record before the dispatch adds its own, hence records=2 in the abort dump.
  Record(kCancelEnter, node);
  // A dispatch with status 0 inside a chain call: the abort dump of r31 and the origin
  // dump of the chain's node; the existing plain file is left alone.
  Program(0x832405A0, [&](PPCContext&, uint8_t* base) {
    PPCContext dispatch{};
    // The dispatch record takes its node from r31, not from an argument register.
    dispatch.r31.u64 = node;
    dispatch.lr = 0x83333333;
    QZ7_RecordJobDispatch(dispatch, base, 0);
  });
  PPCContext ctx{};
  ctx.r3.u64 = chain;
  sub_832405A0(ctx, guest.base());
  EXPECT_EQ(File(), "someone else's");
  const std::string abort = File(".abort");
  EXPECT_NE(abort.find("trigger_node=FFC401A0 lr=83333333"), std::string::npos) << abort;
  EXPECT_NE(abort.find("records=2 dropped=0 abort=1 reason=00000000"), std::string::npos) << abort;
  EXPECT_NE(abort.find("op=dispatch_enter node=FFC401A0"), std::string::npos) << abort;
  const std::string origin = File(".origin");
  EXPECT_NE(origin.find("trigger_node=FFC401C0"), std::string::npos) << origin;
  EXPECT_NE(origin.find("op=chain_enter node=FFC401C0"), std::string::npos) << origin;
  EXPECT_FALSE(log.Contains("QZ7 node history")) << "only the trigger kind logs";

  // The host's export shares the abort kind: already spent.
  fs::remove(trace.string() + ".abort");
  // Uses another return address, so this is a new request and not a repeat; the file stays away
  // because the kind was used.
  QZ7_DumpJobHistory(node, 0x83444444);
  EXPECT_FALSE(fs::exists(trace.string() + ".abort"));
}

// A failed dispatch dumps nothing; an abort in the chain call of its own node dumps no
// origin.
TEST_F(JobWindow, JobDumpAbortInItsOwnChain) {
  const uint32_t node = 0xFFC401E0;
  Node(node);
  Program(0x832405A0, [&](PPCContext&, uint8_t* base) {
    PPCContext dispatch{};
    dispatch.r31.u64 = node;
    dispatch.lr = 0x83333333;
    // A status other than 0 must not use up the abort kind either, or the next call could not
    // write its file.
    QZ7_RecordJobDispatch(dispatch, base, 1);
    EXPECT_EQ(File(".abort"), "");
    QZ7_RecordJobDispatch(dispatch, base, 0);
  });
  PPCContext ctx{};
  ctx.r3.u64 = node;
  sub_832405A0(ctx, guest.base());
  EXPECT_NE(File(".abort").find("trigger_node=FFC401E0 lr=83333333"), std::string::npos) << File(".abort");
  // The chain's node is the aborted node itself, so its history is already in the abort dump.
  EXPECT_EQ(File(".origin"), "");
}

TEST_F(JobWindow, JobDumpFromTheHostWithoutRecords) {
  // The node is outside the window and has no records, yet the dump still writes its heading, with
  // 0 for the thread.
  QZ7_DumpJobHistory(0x40001234, 0x82000010);
  EXPECT_EQ(File(".abort").rfind("trigger_node=40001234 lr=82000010 sequence=", 0), 0u);
  EXPECT_NE(File(".abort").find("records=0 dropped=0 abort=1 reason=00000000 host_thread=0\n"), std::string::npos);
}

// Needs a process in which the trace is off, since nothing in the test switches it.
TEST_F(JobWindow, JobTraceOffOnlyCallsTheGame) {
  const uint32_t node = 0xFFC40100;
  Node(node);
  const uint64_t before = TheJobNodeHistory().sequence.load();
  Pop(node);
  // The second pop of the same node would start a dump if the trace were on.
  Pop(node);
  for (uint32_t address : {0x83A34EE0u, 0x8323EC58u, 0x8323EAA0u, 0x832405A0u}) Program(address, {});
  PPCContext ctx{};
  ctx.r3.u64 = node;
  sub_83A34EE0(ctx, guest.base());
  sub_8323EC58(ctx, guest.base());
  sub_832405A0(ctx, guest.base());
  guest.WriteU32(kQueue + 4, node);  // a push of the queue's head, of kind 4
  PPCContext push{};
  push.r3.u64 = kQueue;
  push.r4.u64 = node;
  push.r5.u64 = 4;
  sub_8323EAA0(push, guest.base());
  EXPECT_EQ(TheJobNodeHistory().sequence.load(), before);
  // Pop programs the double anew each time, and the count still reaches 2, so programming does not
  // restart it.
  EXPECT_EQ(FindDouble(0x8323EB20)->call_count(), 2u);
  EXPECT_EQ(FindDouble(0x83A34EE0)->call_count(), 1u);
  EXPECT_EQ(FindDouble(0x8323EAA0)->call_count(), 1u);
  EXPECT_EQ(FindDouble(0x832405A0)->call_count(), 1u);
  EXPECT_TRUE(log.texts().empty());
}

}  // namespace
