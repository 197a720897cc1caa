// The pure pieces of the stream inputs: the stream-type table,
// filter preparation, fragment conversion and the program-map subscriber list.

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Oru/AacFragment.h"
#include "StreamTestSupport.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegPtr.h"
#include "stream/CreateStreamBsf.h"
#include "stream/FragmentConverter.h"
#include "stream/ProgramMapSubscribers.h"
#include "stream/StreamTypeTable.h"

namespace {

// One codec with the type numbers expected from the table: urlType when the lookup's second
// argument is true, hlsType when it is false.
struct TypeCase_t {
  AVCodecID codec;
  int extradataSize;
  uint32_t urlType;
  uint32_t hlsType;
};

class StreamTypeTableTest : public ::testing::TestWithParam<TypeCase_t> {};

// Only the codec id and the extradata size are filled in, so the result has to follow from these
// two and the flag.
TEST_P(StreamTypeTableTest, GivesTheFrameworkType) {
  Ffmpeg::CodecParametersPtr parameters(avcodec_parameters_alloc());
  parameters->codec_id = GetParam().codec;
  parameters->extradata_size = GetParam().extradataSize;
  EXPECT_EQ(GetStreamTypeFromCodecParameters(parameters.get(), true), GetParam().urlType);
  EXPECT_EQ(GetStreamTypeFromCodecParameters(parameters.get(), false), GetParam().hlsType);
  // The size was set with no buffer behind it; back at 0 it matches the null pointer again before
  // the parameters are freed.
  parameters->extradata_size = 0;
}

// MP3 is the one row where the flag matters: 1 with true, 0 with false. AAC depends on extradata:
// 2 bytes give 3, none gives 4. Both MPEG video codecs share 14, and 0 is the answer for Opus and
// for no codec.
INSTANTIATE_TEST_SUITE_P(
    Codecs, StreamTypeTableTest,
    ::testing::Values(TypeCase_t{AV_CODEC_ID_MP1, 0, 1, 1}, TypeCase_t{AV_CODEC_ID_MP3, 0, 1, 0},
                      TypeCase_t{AV_CODEC_ID_MP2, 0, 2, 2}, TypeCase_t{AV_CODEC_ID_AAC, 2, 3, 3},
                      TypeCase_t{AV_CODEC_ID_AAC, 0, 4, 4}, TypeCase_t{AV_CODEC_ID_AAC_LATM, 0, 5, 5},
                      TypeCase_t{AV_CODEC_ID_AC3, 0, 6, 6}, TypeCase_t{AV_CODEC_ID_EAC3, 0, 7, 7},
                      TypeCase_t{AV_CODEC_ID_JPEG2000, 0, 11, 11}, TypeCase_t{AV_CODEC_ID_H264, 0, 12, 12},
                      TypeCase_t{AV_CODEC_ID_HEVC, 0, 13, 13}, TypeCase_t{AV_CODEC_ID_MPEG1VIDEO, 0, 14, 14},
                      TypeCase_t{AV_CODEC_ID_MPEG2VIDEO, 0, 14, 14}, TypeCase_t{AV_CODEC_ID_OPUS, 0, 0, 0},
                      TypeCase_t{AV_CODEC_ID_NONE, 0, 0, 0}));

// A stream of `codec` with the given extradata, owned by its context.
struct StreamHolder_t {
  // The extradata must come from FFmpeg's allocator, because freeing the context also frees the
  // stream's parameters and their buffer. The zeroed padding is what FFmpeg requires behind
  // extradata, since its readers may run past the end.
  explicit StreamHolder_t(AVCodecID codec, std::vector<uint8_t> const& extradata = {}) {
    context = avformat_alloc_context();
    stream = avformat_new_stream(context, nullptr);
    stream->codecpar->codec_type = avcodec_get_type(codec);
    stream->codecpar->codec_id = codec;
    stream->time_base = AVRational{1, 90000};
    if (!extradata.empty()) {
      stream->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::copy(extradata.begin(), extradata.end(), stream->codecpar->extradata);
      stream->codecpar->extradata_size = static_cast<int>(extradata.size());
    }
  }
  ~StreamHolder_t() { avformat_free_context(context); }
  AVFormatContext* context;
  AVStream* stream;
};

struct BsfCase_t {
  AVCodecID codec;
  std::vector<uint8_t> extradata;
  char const* filter;  // expected filter name, or null when it must fail
  char const* logLine; // the one line logged, or null
};

class CreateStreamBsfTest : public ::testing::TestWithParam<BsfCase_t> {};

// CreateStreamBsf hands over a filter that the test must free. On success the filter must carry
// the stream's codec and its 1/90000 time base, which shows that both were copied from the stream
// before use.
TEST_P(CreateStreamBsfTest, PicksTheFilterOrLogsWhyNot) {
  StreamHolder_t holder(GetParam().codec, GetParam().extradata);
  Tz::CLogCapture log;
  AVBSFContext* filter = CreateStreamBsf(holder.stream);
  if (GetParam().filter == nullptr) {
    EXPECT_EQ(filter, nullptr);
  } else {
    // ASSERT rather than EXPECT, since the next lines dereference the filter.
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(filter->filter->name, GetParam().filter);
    EXPECT_EQ(filter->time_base_in.den, 90000);
    EXPECT_EQ(filter->par_in->codec_id, GetParam().codec);
  }
  // Also fine for the failing case: av_bsf_free accepts a pointer to null.
  av_bsf_free(&filter);
  // A null logLine turns into an empty list, so the successful cases also prove that nothing was
  // logged.
  std::vector<std::string> const expected =
      GetParam().logLine == nullptr ? std::vector<std::string>{} : std::vector<std::string>{GetParam().logLine};
  EXPECT_EQ(StreamTest::OwnLines(log.Lines()), expected);
}

// avcC whose first parameter set claims more bytes than there are.
std::vector<uint8_t> const BROKEN_AVCC = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0xFF, 0xFF, 0x67};

// H.264 and HEVC get their Annex B filter even without extradata, while the audio codecs get
// FFmpeg's pass-through filter "null". The last row uses the same codec as the first, so only the
// damaged extradata can cause the failure.
INSTANTIATE_TEST_SUITE_P(Codecs, CreateStreamBsfTest,
                         ::testing::Values(BsfCase_t{AV_CODEC_ID_H264, {}, "h264_mp4toannexb", nullptr},
                                           BsfCase_t{AV_CODEC_ID_HEVC, {}, "hevc_mp4toannexb", nullptr},
                                           BsfCase_t{AV_CODEC_ID_AAC, {0x11, 0x90}, "null", nullptr},
                                           BsfCase_t{AV_CODEC_ID_MP2, {}, "null", nullptr},
                                           BsfCase_t{AV_CODEC_ID_H264, BROKEN_AVCC, nullptr,
                                                     "Unable to init BSF: h264_mp4toannexb\n"}));

// A converter that failed to prepare its filter stays without one (its
// packets are dropped) until the filters are cleared for a new input.
TEST(FragmentConverterTest, FailedFilterIsRetriedOnlyAfterClearing) {
  // The log count tells a real attempt from a remembered failure: two calls give one line, and the
  // call after ClearBsf() adds the second.
  StreamHolder_t holder(AV_CODEC_ID_H264, BROKEN_AVCC);
  FragmentConverter_t converter;
  Tz::CLogCapture log;
  EXPECT_FALSE(converter.PrepareBsf(holder.stream));
  EXPECT_FALSE(converter.PrepareBsf(holder.stream));
  EXPECT_EQ(StreamTest::OwnLines(log.Lines()).size(), 1u);
  converter.ClearBsf();
  EXPECT_FALSE(converter.PrepareBsf(holder.stream));
  EXPECT_EQ(StreamTest::OwnLines(log.Lines()).size(), 2u);
}

// Runs three streams through the same steps; only AAC with extradata may produce Oru::AacFragment,
// while AAC without it and H.264 must arrive as other fragments.
TEST(FragmentConverterTest, AacWithConfigurationGivesAacFragmentsInSubscriptionOrder) {
  struct Case_t {
    AVCodecID codec;
    std::vector<uint8_t> extradata;
    bool aacFragment;
  };
  for (Case_t const& c : {Case_t{AV_CODEC_ID_AAC, {0x11, 0x90}, true}, Case_t{AV_CODEC_ID_AAC, {}, false},
                          Case_t{AV_CODEC_ID_H264, {}, false}}) {
    StreamHolder_t holder(c.codec, c.extradata);
    holder.stream->codecpar->sample_rate = 48000;
    av_channel_layout_default(&holder.stream->codecpar->ch_layout, 2);
    FragmentConverter_t converter;
    std::vector<int> order;
    std::vector<Oru::AudioCodecInfo_t> infos;
    // Pushing to the front leaves the list as 3, 2, 1, yet the expected calls are 1, 2, 3, so
    // SendFragment has to walk it from back to front.
    for (int id : {1, 2, 3}) {
      // New subscribers go to the front, as the container inserts them.
      converter.subscribers.push_front(
          FragmentConverter_t::FragmentFunctor_t::FromCallable([&order, &infos, id](Oru::Fragment const& fragment) {
            order.push_back(id);
            // The cast is the probe for the fragment's kind: infos grows only when an AacFragment
            // arrives.
            if (auto const* aac = dynamic_cast<Oru::AacFragment const*>(&fragment)) {
              infos.push_back(aac->GetCodecInfo());
            }
            // Time and size must reach each subscriber unchanged, whichever filter was prepared.
            EXPECT_EQ(fragment.GetPts(), Oru::Pcr(27000000));
            EXPECT_EQ(fragment.GetSize(), 3u);
          }));
    }
    Tz::CLogCapture log;
    ASSERT_TRUE(converter.PrepareBsf(holder.stream));
    unsigned char bytes[3] = {1, 2, 3};
    // Two sends through one prepared filter, so that a message logged per fragment would show up
    // twice.
    for (int i = 0; i < 2; ++i) {
      converter.SendFragment(Tz::CSlice<unsigned char>(bytes, 3), Oru::Pcr(27000000), holder.stream);
    }
    converter.ClearBsf();
    // Three subscribers times two sends make six calls, the second fragment starting only after
    // all three have had the first.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 1, 2, 3}));
    if (c.aacFragment) {
      ASSERT_EQ(infos.size(), 6u);
      EXPECT_EQ(infos[0].codec, Oru::AudioCodecInfo_t::CODEC_AAC);
      EXPECT_EQ(infos[0].sampleRate, 48000u);
      EXPECT_EQ(infos[0].channelConfig, Oru::AudioCodecInfo_t::CHANNEL_CONFIG_STEREO);
      // The stream's bits_per_coded_sample was left at 0, which has no matching depth and so is
      // reported as unknown.
      EXPECT_EQ(infos[0].bitsPerSample, Oru::AudioCodecInfo_t::BITS_PER_SAMPLE_UNKNOWN);
      // The unknown sample depth is reported once per filter, not per fragment.
      EXPECT_EQ(StreamTest::OwnLines(log.Lines()),
                std::vector<std::string>{"Unsupported bits_per_coded_sample 0 for audio stream"});
    } else {
      EXPECT_TRUE(infos.empty());
      EXPECT_TRUE(StreamTest::OwnLines(log.Lines()).empty());
    }
  }
}

using Map_t = ProgramMapSubscribers::ProgramMap_t;

// Traced: a delivery to all gives 1, 2, 3; one aimed at ids[1] gives 2; after the first subscriber
// has left, a delivery to all gives 2, 3; the one aimed at its old id reaches nobody.
TEST(ProgramMapSubscribersTest, DeliversInSubscriptionOrderAndToTargetOnly) {
  ProgramMapSubscribers subscribers;
  std::vector<int> calls;
  std::vector<ProgramMapSubscribers::Functor_t> functors;
  std::vector<uint64_t> ids;
  for (int id : {1, 2, 3}) {
    functors.push_back(
        ProgramMapSubscribers::Functor_t::FromCallable([&calls, id](Map_t const&) { calls.push_back(id); }));
    // The functor is kept beside the id because the two serve different calls: Unsubscribe takes
    // the functor, Deliver takes the id.
    ids.push_back(subscribers.Subscribe(functors.back()));
  }
  subscribers.Deliver({}, std::nullopt);
  subscribers.Deliver({}, ids[1]);
  EXPECT_TRUE(subscribers.Unsubscribe(functors[0]));
  // A second removal finds nothing and returns false, so the return value tells whether a
  // subscription was there.
  EXPECT_FALSE(subscribers.Unsubscribe(functors[0]));
  subscribers.Deliver({}, std::nullopt);
  subscribers.Deliver({}, ids[0]);
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3, 2, 2, 3}));
}

// A subscriber that leaves during a delivery is not called again in it, the
// one that follows it still is; one may leave from inside its own call.
TEST(ProgramMapSubscribersTest, LeavingDuringDelivery) {
  // The callbacks capture `second` and `third` by reference, so these may be assigned after
  // `first` is built, as long as that happens before the first delivery.
  ProgramMapSubscribers subscribers;
  std::vector<int> calls;
  ProgramMapSubscribers::Functor_t second;
  ProgramMapSubscribers::Functor_t third;
  auto const first = ProgramMapSubscribers::Functor_t::FromCallable([&](Map_t const&) {
    calls.push_back(1);
    // Runs inside a delivery on the same thread, so Unsubscribe must neither wait for the current
    // call nor upset the walk over the list.
    subscribers.Unsubscribe(second);
  });
  second = ProgramMapSubscribers::Functor_t::FromCallable([&](Map_t const&) { calls.push_back(2); });
  third = ProgramMapSubscribers::Functor_t::FromCallable([&](Map_t const&) {
    calls.push_back(3);
    subscribers.Unsubscribe(third);
  });
  subscribers.Subscribe(first);
  subscribers.Subscribe(second);
  subscribers.Subscribe(third);
  subscribers.Deliver({}, std::nullopt);
  subscribers.Deliver({}, std::nullopt);
  // Round one calls 1, which removes 2, then 3, which removes itself. Round two finds only 1,
  // whose repeated Unsubscribe has no effect.
  EXPECT_EQ(calls, (std::vector<int>{1, 3, 1}));
}

// Unsubscribe from another thread waits out a running call; none starts after it.
TEST(ProgramMapSubscribersTest, UnsubscribeWaitsForRunningCall) {
  auto subscribers = std::make_shared<ProgramMapSubscribers>();
  std::atomic<bool> inCall{false};
  std::atomic<int> calls{0};
  std::promise<void> entered;
  auto const slow = ProgramMapSubscribers::Functor_t::FromCallable([&](Map_t const&) {
    inCall = true;
    // A promise can be fulfilled only once and a second set_value would throw, so only the first
    // call signals.
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
    }
    // Holds the call open long enough for the main thread to reach Unsubscribe while it is still
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    inCall = false;
  });
  subscribers->Subscribe(slow);
  std::thread deliverer([&] {
    for (int i = 0; i < 3; ++i) {
      subscribers->Deliver({}, std::nullopt);
    }
  });
  // Without this wait Unsubscribe could come before the first call, and the test would pass
  // without checking the wait.
  entered.get_future().wait();
  subscribers->Unsubscribe(slow);
  // The callback clears inCall as its last step, so true here would mean Unsubscribe returned in
  // the middle of a call.
  EXPECT_FALSE(inCall.load());
  int const callsAtReturn = calls.load();
  // The thread may still have deliveries left; joining lets them all finish, so a call made after
  // Unsubscribe would raise the count.
  deliverer.join();
  EXPECT_EQ(calls.load(), callsAtReturn);
}

} // namespace
