// The real-time clock: the estimate of the framework's clock, and the
// samples the plug-in's clock takes from its container's packets.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "Oru/RealTimeStc.h"
#include "Tz/MyPrintf.h"
#include "stream/FfmpegRealTimeStc.h"
#include "stream/FfmpegUrlContainer.h"

namespace {

// One second in the 27 MHz ticks that Oru::Pcr counts.
constexpr int64_t SECOND = Oru::Pcr::CLOCK_FREQUENCY;

// System time under the test's control.
std::atomic<int64_t> g_now{1000 * SECOND};

// Makes AddSample public and replaces the system time with g_now, so that elapsed time is exact
// and no test has to sleep.
class ManualClock : public Oru::RealTimeStc {
public:
  explicit ManualClock(unsigned long window) : Oru::RealTimeStc(window) {}
  using Oru::RealTimeStc::AddSample;

protected:
  int64_t GetSystemTime() const override { return g_now.load(); }
};

class ManualFfmpegClock : public FfmpegRealTimeStc {
public:
  using FfmpegRealTimeStc::FfmpegRealTimeStc;

protected:
  int64_t GetSystemTime() const override { return g_now.load(); }
};

TEST(RealTimeStcTest, RunsWithTheSystemClockFromTheLeastDelayedSample) {
  // The window of 4 samples is small enough for the test to push a sample out of it below.
  ManualClock clock(4);
  EXPECT_FALSE(clock.GetCurrentTime().IsValid());
  g_now = 1000 * SECOND;
  // Ties stream time 10 s to system time 1000 s, so half a second later the clock must read 10.5
  // s.
  clock.AddSample(Oru::Pcr(10 * SECOND));
  g_now += SECOND / 2;
  EXPECT_EQ(clock.GetCurrentTime(), Oru::Pcr(10 * SECOND + SECOND / 2));
  // A sample that arrives 100 ms late does not pull the clock back.
  clock.AddSample(Oru::Pcr(10 * SECOND + SECOND / 2 - SECOND / 10));
  // The late sample says 10.4 s at a moment when the first one gives 10.5 s. The sample that puts
  // the clock furthest ahead is the least delayed and wins.
  EXPECT_EQ(clock.GetCurrentTime(), Oru::Pcr(10 * SECOND + SECOND / 2));
  clock.SetDelay(Oru::Pcr(SECOND));
  // The delay is taken off the reading, 10.5 s less 1 s, and leaves the samples alone: the checks
  // after its reset to 0 build on the same estimate.
  EXPECT_EQ(clock.GetCurrentTime(), Oru::Pcr(9 * SECOND + SECOND / 2));
  clock.SetDelay(Oru::Pcr(0));
  // Once the early sample has left the window, the later ones rule.
  for (int i = 0; i < 4; ++i) {
    // Four samples fill the window, so the one of 10 s drops out and the reading falls to 10.4 s.
    clock.AddSample(Oru::Pcr(10 * SECOND + SECOND / 2 - SECOND / 10));
  }
  EXPECT_EQ(clock.GetCurrentTime(), Oru::Pcr(10 * SECOND + SECOND / 2 - SECOND / 10));
  // A jump (the source restarted) restarts the estimate at once.
  clock.AddSample(Oru::Pcr(SECOND));
  // The step back from 10.4 s to 1 s is too large for a late arrival, so one sample replaces the
  // estimate although the window was full of older ones.
  EXPECT_EQ(clock.GetCurrentTime(), Oru::Pcr(SECOND));
  // An invalid time must be ignored and must not clear the estimate.
  clock.AddSample(Oru::Pcr());
  EXPECT_EQ(clock.GetCurrentTime(), Oru::Pcr(SECOND));
}

TEST(RealTimeStcTest, SamplesAndReadsFromSeveralThreads) {
  Oru::RealTimeStc* clock = new ManualClock(150);
  std::atomic<bool> stop{false};
  // There is nothing to compare here: the test is that reads, delay changes and samples can
  // overlap without a crash or a hang. A thread sanitizer would also report races in it.
  std::thread reader([&] {
    while (!stop.load()) {
      clock->GetCurrentTime();
      clock->SetDelay(Oru::Pcr(1));
    }
  });
  // With a window of 150, 20000 samples replace its contents more than a hundred times while the
  // other thread reads.
  for (int i = 0; i < 20000; ++i) {
    static_cast<ManualClock*>(clock)->AddSample(Oru::Pcr(int64_t{i} * 1000));
  }
  stop = true;
  // The reader uses the raw pointer, so it must have ended before the clock is deleted.
  reader.join();
  delete clock;
}

// One packet offered to one clock. `expected` is compared only when `sampled` is set; otherwise
// the clock must stay invalid.
struct SampleCase_t {
  char const* name;
  unsigned clockStream;
  int packetStream;
  int64_t pts;
  int64_t dts;
  AVRational timeBase;
  bool sampled;
  int64_t expected; // 27 MHz
};

class FfmpegRealTimeStcSampleTest : public ::testing::TestWithParam<SampleCase_t> {};

TEST_P(FfmpegRealTimeStcSampleTest, TakesPresentationTimeLessBufferDuration) {
  SampleCase_t const& c = GetParam();
  FfmpegUrlContainer container;
  ManualFfmpegClock clock(&container, c.clockStream);
  clock.SetBufferDuration(FfmpegUrlContainer::STC_BUFFER_DURATION_MS);
  // The packet carries no payload, since only its stream index and times matter here.
  AVPacket* packet = av_packet_alloc();
  packet->stream_index = c.packetStream;
  packet->pts = c.pts;
  packet->dts = c.dts;
  clock.PutAvPacket(*packet, c.timeBase);
  av_packet_free(&packet);
  if (c.sampled) {
    // System time stands still between the sample and this reading, so the values can be compared
    // for equality.
    EXPECT_EQ(clock.GetCurrentTime(), Oru::Pcr(c.expected));
  } else {
    EXPECT_FALSE(clock.GetCurrentTime().IsValid());
  }
}

// Both sampled cases are 10 s, as 900000 / 90000 and as 10000 / 1000. Less one second of buffer
// that is 9 s, or 9 * 27000000 = 243000000. In the reordered case the pts is 3600 ticks, 40 ms,
// past the dts, and such a packet gives no sample.
INSTANTIATE_TEST_SUITE_P(
    Packets, FfmpegRealTimeStcSampleTest,
    ::testing::Values(SampleCase_t{"TenSecondsGiveNine", 1, 1, 900000, 900000, {1, 90000}, true, 243000000},
                      SampleCase_t{"OtherTimeBase", 0, 0, 10000, 10000, {1, 1000}, true, 243000000},
                      SampleCase_t{"OtherStreamIgnored", 1, 0, 900000, 900000, {1, 90000}, false, 0},
                      SampleCase_t{"ReorderedFrameIgnored", 1, 1, 900000, 896400, {1, 90000}, false, 0},
                      SampleCase_t{"NoTimeIgnored", 1, 1, AV_NOPTS_VALUE, AV_NOPTS_VALUE, {1, 90000}, false, 0}),
    [](auto const& testInfo) { return std::string(testInfo.param.name); });

// A container of another class gives a clock that never samples.
class OtherContainer : public Oru::MediaContainer {
public:
  bool SubscribeProgramMap(ProgramMapFunctor_t const&) override { return true; }
  bool UnsubscribeProgramMap(ProgramMapFunctor_t const&) override { return true; }
  bool SubscribeFragment(unsigned int, unsigned int, FragmentFunctor_t) override { return true; }
  bool UnsubscribeFragment(unsigned int, unsigned int, FragmentFunctor_t) override { return true; }
  bool SubscribeCc(CcFunctor_t const&) override { return true; }
  bool UnsubscribeCc(CcFunctor_t const&) override { return true; }
  std::shared_ptr<Oru::RealTimeStc> GetStc(unsigned int, unsigned int) override { return nullptr; }
};

TEST(FfmpegRealTimeStcTest, OtherContainerIsNotDetected) {
  OtherContainer other;
  // A foreign container and a null one must end the same way. The casts give both list elements
  // one type.
  for (Oru::MediaContainer* container : {static_cast<Oru::MediaContainer*>(&other), (Oru::MediaContainer*)nullptr}) {
    Tz::CLogCapture log;
    {
      // The clock lives in its own scope, so the log compared below covers its destruction too and
      // must still hold just the one line.
      FfmpegRealTimeStc clock(container, 0);
      EXPECT_FALSE(clock.GetCurrentTime().IsValid());
    }
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"No container detected."});
  }
}

// The host keeps its clock past the container.
TEST(FfmpegRealTimeStcTest, ClockOutlivesItsContainer) {
  auto container = std::make_unique<FfmpegUrlContainer>();
  std::shared_ptr<Oru::RealTimeStc> clock = container->GetStc(0, 0);
  // The container goes first. Both the reading and the clock's own destruction after it must
  // manage without the container.
  container.reset();
  EXPECT_FALSE(clock->GetCurrentTime().IsValid());
  clock.reset();
}

} // namespace
