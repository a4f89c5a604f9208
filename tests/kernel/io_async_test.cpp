// Asynchronous file I/O: results parked per descriptor, ready in virtual
// time, collected by waits and polls.

#include <gtest/gtest.h>

#include "core/guest_memory.h"
#include "io_fixture.h"
#include "kernel/io/io_async.h"

namespace tandril::test {
namespace {

// Checks how asynchronous I/O calls hand their outcome over. The work is done when a call is
// issued, but its 64-bit result is parked in the descriptor's entry in io_state().files, with a
// ready time on the kernel clock. A wait or a poll then copies the result to kResult and takes it
// off, so a second collection finds nothing. Errors of the operation travel the same way,
// sign-extended to 64 bits, while the issuing call itself answers 0 or, for an open, a descriptor.
constexpr u32 kIoAsyncBuffer = 0x09100000;
constexpr u32 kResult = 0x09200000;

// Adds a running main thread to the I/O fixture, because a wait on an unfinished transfer has to
// put the calling thread to sleep.
class IoAsyncTest : public IoHleTest {
 protected:
  void SetUp() override {
    IoHleTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the main
    // thread would be started on a half-built fixture.
    if (IsSkipped()) return;
    start_main(kMainEntry);  // a current thread, so a wait can sleep
  }
  // The handlers store the result as two little-endian words, low word first.
  u64 result64() { return u64{memory().read32(kResult)} | u64{memory().read32(kResult + 4)} << 32; }
};

TEST_F(IoAsyncTest, DiscReadCompletesAtTheTransferRate) {
  const u32 fd = open("disc0:/PSP_GAME/USRDIR/DATA.BIN");
  const u64 issued = kernel().clock;
  EXPECT_EQ(call("sceIoReadAsync", {fd, kIoAsyncBuffer, 10000}), 0u);
  const auto data = pattern_bytes(70000, 3);
  // The data is in guest memory as soon as the call returns; the result alone is held back until
  // the transfer time has passed.
  EXPECT_EQ(guest_bytes(kIoAsyncBuffer, 10000), std::vector<u8>(data.begin(), data.begin() + 10000));
  EXPECT_EQ(call("sceIoPollAsync", {fd, kResult}), 1u);
  // The disc moves 4 bytes per clock tick: 10000 / 4 = 2500. The poll before this answers 1,
  // meaning still pending, and leaves the result in place for the wait.
  EXPECT_EQ(io_state().files.at(fd).async_ready_at, issued + 2500);
  memory().store32(kResult, 0);
  EXPECT_EQ(call("sceIoWaitAsync", {fd, kResult}), 0u);
  EXPECT_EQ(result64(), 10000u);
  EXPECT_GE(kernel().clock, issued + 2500);
  EXPECT_EQ(ctx().pc, 0x08A01000u);  // the thread resumed at its return address
  EXPECT_EQ(call("sceIoWaitAsync", {fd, kResult}), kIoErrorNoAsync);
}

TEST_F(IoAsyncTest, SectorModeReadsCountSectors) {
  const u32 fd = open("umd0:");
  const u64 issued = kernel().clock;
  EXPECT_EQ(call("sceIoReadAsync", {fd, kIoAsyncBuffer, 4}), 0u);
  // A whole-disc descriptor counts in sectors of 2048 bytes, so 4 sectors take 8192 / 4 = 2048
  // ticks, yet the parked result is 4 and not 8192.
  EXPECT_EQ(io_state().files.at(fd).async_ready_at, issued + 4 * 2048 / 4);
  EXPECT_EQ(io_state().files.at(fd).async_result, 4);
}

TEST_F(IoAsyncTest, MemoryStickReadsAreReadyAtOnce) {
  write_file(ms0 / "m.bin", pattern_bytes(300, 5));
  const u32 fd = open("ms0:/m.bin");
  EXPECT_EQ(call("sceIoReadAsync", {fd, kIoAsyncBuffer, 1000}), 0u);
  EXPECT_EQ(call("sceIoPollAsync", {fd, kResult}), 0u);
  // The file holds 300 bytes, so a request for 1000 reports the shorter count.
  EXPECT_EQ(result64(), 300u);
  EXPECT_EQ(call("sceIoPollAsync", {fd, kResult}), kIoErrorNoAsync);
}

TEST_F(IoAsyncTest, OnlyTheLastResultCanBeCollected) {
  const u32 fd = open("disc0:/PSP_GAME/PARAM.SFO");
  EXPECT_EQ(call("sceIoReadAsync", {fd, kIoAsyncBuffer, 30}), 0u);
  // A finished but uncollected read does not block the next one: its result is overwritten, though
  // both reads move the position, 30 + 30 = 60.
  EXPECT_EQ(call("sceIoReadAsync", {fd, kIoAsyncBuffer, 30}), 0u);
  // With 0 as second argument the call waits for the result; with 1, as below, it polls.
  EXPECT_EQ(call("sceIoGetAsyncStat", {fd, 0, kResult}), 0u);
  EXPECT_EQ(result64(), 30u);
  EXPECT_EQ(io_state().files.at(fd).position, 60u);
  EXPECT_EQ(call("sceIoGetAsyncStat", {fd, 1, kResult}), kIoErrorNoAsync);
}

TEST_F(IoAsyncTest, FailedOpenReportsThroughTheWait) {
  const u32 fd = call("sceIoOpenAsync", {text(kScratch, "disc0:/MISSING.BIN"), kIoFlagRead, 0});
  EXPECT_GE(fd, 3u);
  // Even a failed open gets a descriptor, since the error needs a place to be parked. Until it is
  // collected, further asynchronous calls on it are busy.
  EXPECT_EQ(call("sceIoReadAsync", {fd, kIoAsyncBuffer, 1}), kIoErrorAsyncBusy);
  EXPECT_EQ(call("sceIoWaitAsyncCB", {fd, kResult}), 0u);
  EXPECT_EQ(result64(), 0xFFFFFFFF80010002ull);
  // Collecting the error released the descriptor, but its number stays used up: the next open gets
  // fd + 1.
  EXPECT_EQ(call("sceIoClose", {fd}), kIoErrorBadFd);

  const u32 good = call("sceIoOpenAsync", {text(kScratch, "disc0:/PSP_GAME/PARAM.SFO"), kIoFlagRead, 0});
  EXPECT_EQ(good, fd + 1);
  EXPECT_EQ(call("sceIoPollAsync", {good, kResult}), 0u);
  EXPECT_EQ(result64(), good);
}

TEST_F(IoAsyncTest, CloseAsyncReleasesOnCollection) {
  const u32 fd = open("disc0:/PSP_GAME/PARAM.SFO");
  EXPECT_EQ(call("sceIoCloseAsync", {fd}), 0u);
  EXPECT_EQ(call("sceIoReadAsync", {fd, kIoAsyncBuffer, 1}), kIoErrorAsyncBusy);
  EXPECT_EQ(call("sceIoRead", {fd, kIoAsyncBuffer, 1}), kIoErrorBadFd);
  // A non-zero filler proves that the wait really stores the 0 of a successful close.
  memory().store32(kResult, 0xFFFF);
  EXPECT_EQ(call("sceIoWaitAsync", {fd, kResult}), 0u);
  EXPECT_EQ(result64(), 0u);
  // The entry outlives sceIoCloseAsync until its result is collected; removed earlier, the wait
  // would have had nothing to find.
  EXPECT_EQ(io_state().files.count(fd), 0u);
  EXPECT_EQ(call("sceIoWaitAsync", {fd, kResult}), kIoErrorBadFd);
}

TEST_F(IoAsyncTest, OperationErrorsBecomeTheParkedResult) {
  const u32 listing = call("sceIoDopen", {text(kScratch, "disc0:/PSP_GAME")});
  // Reading a directory listing fails, but the call is accepted and the error shows up in the
  // result.
  EXPECT_EQ(call("sceIoReadAsync", {listing, kIoAsyncBuffer, 16}), 0u);
  EXPECT_EQ(call("sceIoPollAsync", {listing, kResult}), 0u);
  EXPECT_EQ(result64(), 0xFFFFFFFF80020323ull);
  const u32 fd = open("disc0:/PSP_GAME/PARAM.SFO");
  EXPECT_EQ(call("sceIoLseekAsync", {fd, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0}), 0u);
  EXPECT_EQ(call("sceIoPollAsync", {fd, kResult}), 0u);
  EXPECT_EQ(result64(), 0xFFFFFFFF80010016ull);
  // The 32-bit offset is signed: -1 from the end of the 100-byte file gives 99.
  EXPECT_EQ(call("sceIoLseek32Async", {fd, 0xFFFFFFFF, 2}), 0u);
  EXPECT_EQ(call("sceIoPollAsync", {fd, kResult}), 0u);
  EXPECT_EQ(result64(), 99u);
  EXPECT_EQ(call("sceIoWriteAsync", {fd, kIoAsyncBuffer, 4}), 0u);
  // A result address of 0 is accepted by the poll.
  EXPECT_EQ(call("sceIoPollAsync", {fd, 0}), 0u);
  EXPECT_EQ(call("sceIoIoctlAsync", {fd, 0x01020007, 0, 0, kIoAsyncBuffer, 4}), 0u);
  EXPECT_EQ(call("sceIoPollAsync", {fd, kResult}), 0u);
  EXPECT_EQ(result64(), 0u);
  EXPECT_EQ(memory().read32(kIoAsyncBuffer), 100u);
  // An unknown descriptor has no entry to park an error in, so the call itself fails.
  EXPECT_EQ(call("sceIoReadAsync", {99, kIoAsyncBuffer, 1}), kIoErrorBadFd);
  EXPECT_EQ(call("sceIoPollAsync", {99, kResult}), kIoErrorBadFd);
}

TEST_F(IoAsyncTest, InstantSwitchRemovesTheTransferTime) {
  // Read once per process: this case runs in its own process under CTest.
  setenv("FARROW_INSTANT_ASYNC_IO", "", 1);
  if (!instant_async_io()) GTEST_SKIP() << "the switch was read earlier in this process";
  const u32 fd = open("disc0:/PSP_GAME/USRDIR/DATA.BIN");
  EXPECT_EQ(call("sceIoReadAsync", {fd, kIoAsyncBuffer, 10000}), 0u);
  // The same read answers 1 to its first poll when the transfer time is counted.
  EXPECT_EQ(call("sceIoPollAsync", {fd, kResult}), 0u);
  EXPECT_EQ(result64(), 10000u);
}

TEST_F(IoAsyncTest, CallbacksAndPriority) {
  CallbackRecord cb;
  cb.uid = 700;
  kernel().callbacks[700] = cb;
  const u32 fd = open("disc0:/PSP_GAME/PARAM.SFO");
  EXPECT_EQ(call("sceIoSetAsyncCallback", {fd, 700, 0x55}), 0u);
  EXPECT_FALSE(kernel().callbacks[700].notified);
  EXPECT_EQ(call("sceIoReadAsync", {fd, kIoAsyncBuffer, 4}), 0u);
  // The callback is told by the time the issuing call returns, before anything collects the
  // result.
  EXPECT_TRUE(kernel().callbacks[700].notified);
  EXPECT_EQ(kernel().callbacks[700].notification_argument, 0x55u);
  kernel().callbacks[700].notified = false;
  EXPECT_EQ(call("sceIoSetAsyncCallback", {fd, 0, 0}), 0u);
  EXPECT_FALSE(kernel().callbacks[700].notified);
  EXPECT_EQ(call("sceIoSetAsyncCallback", {fd, 700, 0x66}), 0u);
  // The read's result is still uncollected, so registering again notifies at once, with the new
  // argument. The first registration found nothing parked and stayed quiet.
  EXPECT_TRUE(kernel().callbacks[700].notified);
  EXPECT_EQ(kernel().callbacks[700].notification_argument, 0x66u);
  EXPECT_EQ(call("sceIoSetAsyncCallback", {99, 700, 0}), kIoErrorBadFd);
  // 0xFFFFFFFF is accepted in place of a descriptor, while the unopened 99 is refused.
  EXPECT_EQ(call("sceIoChangeAsyncPriority", {0xFFFFFFFF, 0}), 0u);
  EXPECT_EQ(call("sceIoChangeAsyncPriority", {fd, 0}), 0u);
  EXPECT_EQ(call("sceIoChangeAsyncPriority", {99, 0}), kIoErrorBadFd);
}

}  // namespace
}  // namespace tandril::test
