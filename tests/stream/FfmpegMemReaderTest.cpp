// The memory reader's cycle: accepting data, probing, the handlers' answers,
// restarts on missing data, and stopping.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Fixture.h"
#include "RtmpTestSupport.h"
#include "Tz/MyPrintf.h"
#include "stream/FfmpegMemReader.h"

namespace {

using Clock = std::chrono::steady_clock;

// The condition is checked before the deadline, so one that holds at once costs no sleep, and one
// that comes true during the last 5 ms sleep still counts.
bool WaitFor(std::function<bool()> const& condition, int milliseconds) {
  auto const deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (!condition()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A reader with counting handlers; the answers are set per test.
class FfmpegMemReaderTest : public ::testing::Test {
protected:
  // All three handlers are subscribed here, before a test calls Start, so the first cycle is
  // already counted.
  void SetUp() override {
    m_ts = OruTest::ReadFile(OruTest::AvTsFixture());
    ASSERT_FALSE(m_ts.empty());
    m_reader.Subscribe(
        FfmpegMemReader::PacketFunctor_t::FromCallable([this](AVFormatContext const*, AVPacket&, bool& restart) {
          // fetch_add returns the old count, so index 0 is the first packet of the whole test, not
          // of each cycle. A restart therefore fails only once.
          int const index = m_packets.fetch_add(1);
          // Slot 7 is shared by the eighth and later packets, which keeps the index inside the
          // array. The count goes up before the time is stored, so a test must wait for a later
          // packet before it reads a slot.
          m_packetTimes[index < 8 ? index : 7] = Clock::now();
          if (index == 0 && m_restartOnFirst.load()) {
            restart = true;
            return false;
          }
          return !(index == 0 && m_failFirst.load());
        }));
    m_reader.SubscribeInitializeOutputContext(
        FfmpegMemReader::OutputContextFunctor_t::FromCallable([this](AVFormatContext const*) {
          m_outputs.fetch_add(1);
          // Parks the reader inside its output set-up, so that a test can look at the fifo while
          // nothing is being read.
          while (m_holdOutput.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          return m_outputAnswer.load();
        }));
    m_reader.SubscribeInitializeFlvMuxerState(
        FfmpegMemReader::FlvMuxerStateFunctor_t::FromCallable([this] { m_cycles.fetch_add(1); }));
  }

  // Runs after a failed assertion too, so a handler still held in its loop can return before
  // m_reader is destroyed.
  void TearDown() override { m_holdOutput.store(false); }

  // Pushes the first `bytes` of the fixture in 188-byte pieces.
  void Push(size_t bytes) {
    // Only whole packets are pushed: for 400 bytes the offsets 0 and 188 go out, and the last 24
    // bytes stay behind.
    for (size_t offset = 0; offset + 188 <= std::min(bytes, m_ts.size()); offset += 188) {
      m_reader.PutBuffer(Tz::CSlice<unsigned char>(m_ts.data() + offset, 188));
    }
  }

  std::vector<uint8_t> m_ts;
  std::atomic<int> m_packets{0};
  std::atomic<int> m_outputs{0};
  std::atomic<int> m_cycles{0};
  std::atomic<bool> m_outputAnswer{true};
  std::atomic<bool> m_holdOutput{false};
  std::atomic<bool> m_failFirst{false};
  std::atomic<bool> m_restartOnFirst{false};
  Clock::time_point m_packetTimes[8];
  Tz::CLogCapture m_log;
  FfmpegMemReader m_reader; // last: stopped before the handlers' state goes
};

TEST_F(FfmpegMemReaderTest, DataIsTakenOnlyWhileRunning) {
  Push(188 * 10);
  EXPECT_EQ(m_reader.GetReadBufferFifo().GetFill(), 0u);
  m_holdOutput.store(true);
  m_reader.Start();
  Push(m_ts.size());
  ASSERT_TRUE(WaitFor([&] { return m_outputs.load() == 1; }, 5000));
  // Released before Stop, because the handler cannot return while it is held.
  m_holdOutput.store(false);
  m_reader.Stop();
  EXPECT_EQ(m_reader.GetReadBufferFifo().GetFill(), 0u);
  Push(188 * 10);
  EXPECT_EQ(m_reader.GetReadBufferFifo().GetFill(), 0u);
  EXPECT_FALSE(m_reader.IsRunning());
}

TEST_F(FfmpegMemReaderTest, PacketsOfTheWholeInputReachTheHandler) {
  m_reader.Start();
  Push(m_ts.size());
  // The count of packets is needed beside the empty fifo: it shows that the input was read out and
  // not merely thrown away.
  ASSERT_TRUE(WaitFor([&] { return m_reader.GetReadBufferFifo().GetFill() == 0 && m_packets.load() > 0; }, 5000));
  m_reader.RequestEndOfInput();
  // 100 video and about 188 audio packets.
  EXPECT_TRUE(WaitFor([&] { return m_packets.load() >= 280; }, 5000)) << m_packets.load();
  EXPECT_EQ(m_outputs.load(), 1);
}

TEST_F(FfmpegMemReaderTest, APushThatDoesNotFitEmptiesTheFifo) {
  m_holdOutput.store(true); // the worker waits in the output set-up and reads nothing
  m_reader.Start();
  Push(m_ts.size());
  ASSERT_TRUE(WaitFor([&] { return m_outputs.load() == 1; }, 5000));
  // Probing may have left part of the input unread (more of it on a slow build).
  uint64_t const unread = m_reader.GetReadBufferFifo().GetFill();
  // Two of these exceed FIFO_SIZE by at least one byte even if nothing else is in the fifo, so the
  // second push cannot fit. The first needs the unread rest to stay below about half the size.
  std::vector<unsigned char> big(FfmpegMemReader::FIFO_SIZE / 2 + 1);
  EXPECT_TRUE(m_reader.PutBuffer(Tz::CSlice<unsigned char>(big.data(), big.size())));
  EXPECT_EQ(m_reader.GetReadBufferFifo().GetFill(), unread + big.size());
  EXPECT_FALSE(m_reader.PutBuffer(Tz::CSlice<unsigned char>(big.data(), big.size())));
  // The refused push also discards what was accepted before it, both the unread input and the
  // first big block.
  EXPECT_EQ(m_reader.GetReadBufferFifo().GetFill(), 0u);
  m_holdOutput.store(false);
}

TEST_F(FfmpegMemReaderTest, AFailedPacketCostsAPauseAndReadingGoesOn) {
  m_failFirst.store(true);
  m_reader.Start();
  Push(m_ts.size());
  // Three packets, not two: the third call shows that the second one has already stored its time.
  ASSERT_TRUE(WaitFor([&] { return m_packets.load() >= 3; }, 5000));
  auto const pause = std::chrono::duration_cast<std::chrono::milliseconds>(m_packetTimes[1] - m_packetTimes[0]);
  EXPECT_GE(pause.count(), 95);
  EXPECT_EQ(m_log.Count("Send AVPacket failed!"), 1u);
  EXPECT_EQ(m_log.Count("Restart ffmpeg memory reader!"), 0u);
  // Without the restart flag a refused packet stays within its cycle, so the muxer state is
  // initialized just once.
  EXPECT_EQ(m_cycles.load(), 1);
}

TEST_F(FfmpegMemReaderTest, AFailedPacketWithRestartStartsANewCycle) {
  // The handler's answer is again false, but with restart set, and that alone makes the difference
  // from the test above.
  m_restartOnFirst.store(true);
  m_reader.Start();
  Push(m_ts.size());
  ASSERT_TRUE(WaitFor([&] { return m_cycles.load() >= 2; }, 5000));
  EXPECT_EQ(m_log.Count("Send AVPacket failed!"), 1u);
  EXPECT_EQ(m_log.Count("Restart ffmpeg memory reader!"), 1u);
}

TEST_F(FfmpegMemReaderTest, AFailedOutputSetUpEmptiesTheFifoAndRestarts) {
  m_outputAnswer.store(false);
  m_reader.Start();
  Push(m_ts.size());
  // Waiting for exactly one line works because nothing more is pushed: the next cycle starts on an
  // empty fifo and has nothing to set up an output from.
  ASSERT_TRUE(WaitFor([&] { return m_log.Count("Initialize output AVFormatContext failed.") == 1; }, 5000));
  ASSERT_TRUE(WaitFor([&] { return m_cycles.load() >= 2; }, 2000));
  EXPECT_EQ(m_reader.GetReadBufferFifo().GetFill(), 0u);
  EXPECT_EQ(m_packets.load(), 0);
}

TEST_F(FfmpegMemReaderTest, FiveSecondsWithoutDataRestartTheCycle) {
  m_reader.Start();
  // Half the input is enough to probe and deliver packets, after which the reader runs dry.
  Push(m_ts.size() / 2);
  ASSERT_TRUE(WaitFor([&] { return m_packets.load() > 0; }, 5000));
  auto const start = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return m_cycles.load() >= 2; }, 8000)) << ::testing::PrintToString(m_log.Lines());
  auto const waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // The bound is below five seconds because the data may have run out before `start` was taken.
  EXPECT_GE(waited, 4000);
  EXPECT_EQ(m_log.Count("Read the frame failed!"), 1u);
  EXPECT_EQ(m_log.Count("The message queue is empty, maybe the input stream is interrupted."), 1u);
}

TEST_F(FfmpegMemReaderTest, StopReturnsPromptlyWhileTheWorkerWaitsForData) {
  m_reader.Start();
  Push(188 * 20); // not enough to probe: the worker waits in its read
  // Gives the worker time to get into its blocking read, so that Stop has to interrupt it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto const start = Clock::now();
  m_reader.Stop();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 500);
  for (std::string const& line : m_log.Lines()) {
    EXPECT_EQ(line.find("Could not"), std::string::npos) << line; // a stop is not a failure
  }
}

} // namespace
