// Sounds and planar float audio frames: zero-copy sharing in both directions,
// channel layouts by FFmpeg's names, the formats refused and a decoded oracle.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "Fixture.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"
#include "common/FfmpegPtr.h"

namespace {

using SoundInfo = Oru::SoundInfo_t;

// The result is cut to what fits in 64 bytes with the terminator, which is ample for layout names
// such as "3.0(back)" that the tests compare as text.
std::string DescribeLayout(AVChannelLayout const& layout) {
  char name[64] = {};
  av_channel_layout_describe(&layout, name, sizeof(name));
  return name;
}

// Counts calls of CountingDelete across the whole test binary, so a test that checks it sets it to
// 0 first. It is atomic because SharedBuffersMayBeReleasedOnEitherThread drops references from two
// threads.
std::atomic<int> g_deletes{0};

// The cast back to float* is needed because delete[] must see the type that MakeCountedSound
// allocated with new float[].
void CountingDelete(void* memory) {
  ++g_deletes;
  delete[] static_cast<float*>(memory);
}

// A sound whose channels are freed through CountingDelete; sample i of
// channel c is c * 1000 + i.
Oru::Sound MakeCountedSound(SoundInfo::ChannelConfig_e config, uint32_t rate, uint64_t samples, Oru::Pcr pts) {
  // The channel count follows from the configuration, so a stereo sound gets two allocations and a
  // 5.1 sound six.
  SoundInfo const info{config, rate};
  std::vector<Tz::CSlice<float>> channels;
  for (unsigned c = 0; c < info.GetChannelCount(); ++c) {
    auto* memory = new float[samples];
    for (uint64_t i = 0; i < samples; ++i) {
      // The values are whole numbers small enough for a float to hold exactly, so tests may
      // compare them with ==. Channel 1, sample 5 is 1005.
      memory[i] = static_cast<float>(c * 1000 + i);
    }
    // Each channel gets its own holder, so a sound that is let go of completely adds its channel
    // count to g_deletes, not 1.
    channels.emplace_back(Tz::CPtrRef::Create(memory, &CountingDelete), memory, samples);
  }
  return Oru::Sound(info, pts, channels);
}

// Counts the buffers released by CountingFree. Tests compare it with a value they set or read
// beforehand, because other tests raise it too.
std::atomic<int> g_frees{0};

// Has the signature av_buffer_create() expects of a free callback, and runs when the last
// reference to a buffer goes. av_free() pairs with the av_malloc() in MakeAudioFrame.
void CountingFree(void* /*opaque*/, uint8_t* data) {
  ++g_frees;
  av_free(data);
}

// A planar float frame with one buffer per channel, freed through
// CountingFree; sample i of channel c is c + i / 1000.
Ffmpeg::FramePtr MakeAudioFrame(AVChannelLayout const& layout, int samples, int rate = 48000) {
  Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->nb_samples = samples;
  frame->sample_rate = rate;
  av_channel_layout_copy(&frame->ch_layout, &layout);
  // Planes are written straight into the frame's fixed buf and data arrays, which hold eight
  // entries, so layouts passed here must not have more than eight channels.
  for (int c = 0; c < layout.nb_channels; ++c) {
    size_t const size = static_cast<size_t>(samples) * sizeof(float);
    auto* memory = static_cast<uint8_t*>(av_malloc(size));
    auto* values = reinterpret_cast<float*>(memory);
    for (int i = 0; i < samples; ++i) {
      values[i] = static_cast<float>(c) + static_cast<float>(i) / 1000.0f;
    }
    // The flags are 0, so these buffers are not marked read-only. From here the buffer reference
    // owns the memory, and data[c] merely points into it.
    frame->buf[c] = av_buffer_create(memory, size, &CountingFree, nullptr, 0);
    frame->data[c] = memory;
  }
  // Planar audio uses linesize[0] alone, as the size in bytes of one plane: 1024 samples give
  // 4096.
  frame->linesize[0] = samples * static_cast<int>(sizeof(float));
  return frame;
}

// EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
// that returns one. With an unknown name the test is marked failed but goes on with the layout as
// it is.
AVChannelLayout LayoutByName(char const* name) {
  AVChannelLayout layout{};
  EXPECT_EQ(av_channel_layout_from_string(&layout, name), 0) << name;
  return layout;
}

// The default call supplies the channel count. Order and mask are then overwritten, which leaves a
// layout that tells how many channels there are but not which speakers they are for.
AVChannelLayout UnspecifiedLayout(int channels) {
  AVChannelLayout layout{};
  av_channel_layout_default(&layout, channels);
  layout.order = AV_CHANNEL_ORDER_UNSPEC;
  layout.u.mask = 0;
  return layout;
}

// ---- Sound to frame ----

TEST(ConvertSoundToAvFrame, AStereoSoundIsSharedAndOutlivesTheSound) {
  g_deletes = 0;
  // Held by pointer so that the test can destroy the sound while the frame still refers to its
  // samples.
  auto sound = std::make_unique<Oru::Sound>(
      MakeCountedSound(SoundInfo::CHANNEL_CONFIG_STEREO, 48000, 1024, Oru::Pcr(180000, 77)));
  // The addresses are noted before the conversion; finding the same ones in the frame proves that
  // no samples were copied.
  float* channels[2] = {sound->GetChannel(0).GetData(), sound->GetChannel(1).GetData()};

  Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
  ConvertSoundToAvFrame(*sound, frame.get());
  EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
  EXPECT_EQ(frame->ch_layout.order, AV_CHANNEL_ORDER_NATIVE);
  EXPECT_EQ(frame->ch_layout.nb_channels, 2);
  EXPECT_EQ(frame->ch_layout.u.mask, AV_CH_LAYOUT_STEREO);
  EXPECT_EQ(frame->nb_samples, 1024);
  // 1024 samples of 4 bytes each.
  EXPECT_EQ(frame->linesize[0], 4096);
  EXPECT_EQ(frame->sample_rate, 48000);
  // The time stamp carries the first part of the Pcr; the 77 has no place in it.
  EXPECT_EQ(frame->pts, 180000);
  // Two planes fit into the frame's own array, so no separate pointer array is expected.
  EXPECT_EQ(frame->extended_data, frame->data);
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(frame->data[c], reinterpret_cast<uint8_t*>(channels[c])) << c;
    // An ASSERT, since the next line dereferences the buffer.
    ASSERT_NE(frame->buf[c], nullptr);
    EXPECT_EQ(frame->buf[c]->size, 4096u);
    EXPECT_EQ(av_frame_get_plane_buffer(frame.get(), c), frame->buf[c]);
  }
  EXPECT_EQ(frame->buf[2], nullptr);

  // The clone adds references to the same buffers. Once the sound and the first frame are gone it
  // is the sole owner, so a reference missed by the conversion would show up as an early delete.
  Ffmpeg::FramePtr reference(av_frame_clone(frame.get()));
  sound.reset();
  frame.reset();
  EXPECT_EQ(g_deletes, 0);
  // Channel 1 starts at 1000, so its sample 1023 is 1000 + 1023 = 2023.
  EXPECT_EQ(reinterpret_cast<float const*>(reference->data[1])[1023], 2023.0f);
  reference.reset();
  EXPECT_EQ(g_deletes, 2); // each channel freed once
}

TEST(ConvertSoundToAvFrame, EveryConfigurationGetsItsLayout) {
  // The position in this table is the numeric value of the configuration, so its order has to
  // follow ChannelConfig_e. Reordering the enumerators would pair configurations with the wrong
  // names.
  char const* const layouts[] = {"mono", "stereo", "3.0", "3.0(back)", "4.0", "quad", "5.1(side)", "7.1"};
  for (int config = 0; config < static_cast<int>(std::size(layouts)); ++config) {
    auto const value = static_cast<SoundInfo::ChannelConfig_e>(config);
    Oru::Sound const sound(16, SoundInfo{value, 44100}, Oru::Pcr());
    Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
    ConvertSoundToAvFrame(sound, frame.get());
    EXPECT_EQ(DescribeLayout(frame->ch_layout), layouts[config]) << config;
    EXPECT_EQ(frame->ch_layout.nb_channels, static_cast<int>(sound.GetChannelCount()));
    // The sound was made with a default Pcr, which has to arrive as FFmpeg's "no time stamp"
    // rather than as time 0.
    EXPECT_EQ(frame->pts, AV_NOPTS_VALUE);
    for (unsigned c = 0; c < sound.GetChannelCount(); ++c) {
      EXPECT_EQ(frame->data[c], reinterpret_cast<uint8_t*>(sound.GetChannel(c).GetData())) << config << " " << c;
    }
  }
  // A null frame must be tolerated. Nothing is expected of the result; the call just has to
  // return.
  ConvertSoundToAvFrame(Oru::Sound(16, SoundInfo{SoundInfo::CHANNEL_CONFIG_MONO, 44100}, Oru::Pcr()), nullptr);
}

// Configurations of unspecified layout became frames without channels (a
// 5.0 source gave no encoded output at all).
TEST(ConvertSoundToAvFrame, ConfigurationsWithoutALayoutGetAnUnspecifiedLayoutOfTheSoundsChannels) {
  struct Case {
    SoundInfo::ChannelConfig_e config;
    unsigned soundChannels;
    int frameChannels;
  };
  // These configurations cover a range of channel counts, so the count comes from the sound and is
  // capped by the configuration: 4_OR_5 gives 4 for four slices, 5 for five and still 5 for six.
  for (Case const& c : {
           Case{SoundInfo::CHANNEL_CONFIG_4_OR_5, 4, 4}, Case{SoundInfo::CHANNEL_CONFIG_4_OR_5, 5, 5},
           Case{SoundInfo::CHANNEL_CONFIG_6_OR_7, 6, 6}, Case{SoundInfo::CHANNEL_CONFIG_6_OR_7, 7, 7},
           Case{SoundInfo::CHANNEL_CONFIG_8_OR_MORE, 8, 8},
           Case{SoundInfo::CHANNEL_CONFIG_4_OR_5, 6, 5}, // never more than the configuration holds
       }) {
    std::vector<Tz::CSlice<float>> channels;
    for (unsigned ch = 0; ch < c.soundChannels; ++ch) {
      channels.push_back(Tz::CSlice<float>::Allocate(8));
    }
    Oru::Sound const sound(SoundInfo{c.config, 48000}, Oru::Pcr(), channels);
    for (bool preset : {false, true}) {
      Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
      if (preset) { // whatever layout the frame had is replaced
        // A native stereo layout is the telling preset: order, mask and count all differ from what
        // the sound needs, so a leftover of any of them would fail the checks below.
        AVChannelLayout const layout = LayoutByName("stereo");
        av_channel_layout_copy(&frame->ch_layout, &layout);
      }
      ASSERT_TRUE(ConvertSoundToAvFrame(sound, frame.get()));
      std::string const what = std::to_string(c.config) + " with " + std::to_string(c.soundChannels);
      EXPECT_EQ(frame->ch_layout.order, AV_CHANNEL_ORDER_UNSPEC) << what;
      EXPECT_EQ(frame->ch_layout.nb_channels, c.frameChannels) << what;
      // FFmpeg accepts an unspecified order if its channel count is positive, so this also guards
      // against the frames without channels described above.
      EXPECT_EQ(av_channel_layout_check(&frame->ch_layout), 1) << what;
      for (int ch = 0; ch < c.frameChannels; ++ch) {
        EXPECT_EQ(frame->data[ch], reinterpret_cast<uint8_t*>(sound.GetChannel(ch).GetData())) << what;
      }
      EXPECT_EQ(frame->buf[c.frameChannels], nullptr) << what;
    }
  }
}

// A sound labelled 5.1 with two slices crashed swresample.
TEST(ConvertSoundToAvFrame, ASoundWithFewerChannelsThanItsConfigurationIsRefused) {
  struct Case {
    SoundInfo::ChannelConfig_e config;
    unsigned channels;    // slices the sound holds
    unsigned withMemory;  // of them, the leading ones that hold samples
    unsigned configCount; // channels the line names
  };
  // For the ranged configurations the required count is the lower end of the range: 4_OR_5 with
  // three slices is refused as 3 of 4, while the test above accepts four.
  for (Case const& c : {
           Case{SoundInfo::CHANNEL_CONFIG_5_1, 2, 2, 6},
           Case{SoundInfo::CHANNEL_CONFIG_STEREO, 1, 1, 2},
           Case{SoundInfo::CHANNEL_CONFIG_7_1, 8, 7, 8}, // the last slice is empty
           Case{SoundInfo::CHANNEL_CONFIG_MONO, 0, 0, 1},
           Case{SoundInfo::CHANNEL_CONFIG_4_OR_5, 3, 3, 4},
           Case{SoundInfo::CHANNEL_CONFIG_8_OR_MORE, 7, 7, 8},
       }) {
    std::vector<Tz::CSlice<float>> channels;
    for (unsigned ch = 0; ch < c.channels; ++ch) {
      // A default slice has no memory. The 7.1 case thus holds eight slices but is refused as
      // having 7 of its 8 channels, which shows that slices are judged by their samples and not
      // just counted.
      channels.push_back(ch < c.withMemory ? Tz::CSlice<float>::Allocate(16) : Tz::CSlice<float>());
    }
    Oru::Sound const sound(SoundInfo{c.config, 48000}, Oru::Pcr(9000, 0), channels);
    Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
    // Created before the conversion so that its log line is caught, and anew in each round so that
    // the lines of earlier cases don't mix in.
    Tz::CLogCapture capture;
    EXPECT_FALSE(ConvertSoundToAvFrame(sound, frame.get())) << c.config;
    // The whole line is compared, with the configuration as its number. For 5.1 with two slices it
    // ends in "has 2 of its 6 channels".
    EXPECT_EQ(capture.Lines(),
              std::vector<std::string>{"ConvertSoundToAvFrame(): A sound of configuration " + std::to_string(c.config) +
                                       " has " + std::to_string(c.withMemory) + " of its " +
                                       std::to_string(c.configCount) + " channels"});
    // Untouched: nothing FFmpeg could read past.
    EXPECT_EQ(frame->nb_samples, 0) << c.config;
    EXPECT_EQ(frame->ch_layout.nb_channels, 0) << c.config;
    EXPECT_EQ(frame->buf[0], nullptr) << c.config;
  }
  // A sound with more channels than its configuration gives the configuration's.
  Oru::Sound const wide(16, SoundInfo{SoundInfo::CHANNEL_CONFIG_7_1, 48000}, Oru::Pcr());
  // The eight slices are taken from a real 7.1 sound and relabelled as stereo, so the surplus
  // channels do hold samples and are left out because of the label alone.
  std::vector<Tz::CSlice<float>> channels;
  for (unsigned ch = 0; ch < 8; ++ch) {
    channels.push_back(wide.GetChannel(ch));
  }
  Oru::Sound const labelledStereo(SoundInfo{SoundInfo::CHANNEL_CONFIG_STEREO, 48000}, Oru::Pcr(), channels);
  Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
  EXPECT_TRUE(ConvertSoundToAvFrame(labelledStereo, frame.get()));
  EXPECT_EQ(frame->ch_layout.nb_channels, 2);
  // The six surplus channels must not be referenced either, or the frame would keep memory alive
  // that its layout doesn't mention.
  EXPECT_EQ(frame->buf[2], nullptr);
}

// Buffers made over a sound are read-only, so an in-place filter copies
// instead of writing into samples other holders of the sound see.
TEST(ConvertSoundToAvFrame, AFilterThatWritesInPlaceLeavesTheSoundAlone) {
  Oru::Sound const sound = MakeCountedSound(SoundInfo::CHANNEL_CONFIG_STEREO, 48000, 256, Oru::Pcr(0, 0));
  Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
  ASSERT_TRUE(ConvertSoundToAvFrame(sound, frame.get()));
  // The frame holds the sole AVBufferRef of each buffer, so by FFmpeg's count alone it would be
  // writable. It is the read-only flag that makes this 0.
  EXPECT_EQ(av_frame_is_writable(frame.get()), 0);
  // This is the call an in-place filter makes before it writes. It gives the frame new buffers
  // with copied samples and drops its references to the sound's.
  ASSERT_EQ(av_frame_make_writable(frame.get()), 0);
  EXPECT_NE(frame->data[0], reinterpret_cast<uint8_t*>(sound.GetChannel(0).GetData()));
  reinterpret_cast<float*>(frame->data[0])[5] = -1.0f;
  // Still the 0 * 1000 + 5 from MakeCountedSound, although the frame now has -1 at the same
  // position.
  EXPECT_EQ(sound.GetChannel(0)[5], 5.0f);
  EXPECT_EQ(reinterpret_cast<float const*>(frame->data[1])[5], 1005.0f); // the copy keeps the samples
}

// ---- Frame to sound ----

TEST(ConvertAvFrameToSound, LayoutsGiveTheirConfigurationAndSharedChannels) {
  struct Case {
    char const* layout; // null: an unspecified order of `channels` channels
    int channels;
    SoundInfo::ChannelConfig_e config;
    std::vector<int> frameChannels; // frame channel of each sound channel
  };
  // The configuration names don't match FFmpeg's: CHANNEL_CONFIG_2_1 belongs to "3.0(back)",
  // whereas FFmpeg's "2.1" is stereo plus low frequency and becomes plain stereo. The low
  // frequency channel is likewise dropped from "3.1" and "4.1" but kept in "5.1" and "7.1".
  for (Case const& c : {
           Case{"mono", 1, SoundInfo::CHANNEL_CONFIG_MONO, {0}},
           Case{"stereo", 2, SoundInfo::CHANNEL_CONFIG_STEREO, {0, 1}},
           Case{"2.1", 3, SoundInfo::CHANNEL_CONFIG_STEREO, {0, 1}},
           Case{"3.0", 3, SoundInfo::CHANNEL_CONFIG_3_0, {0, 1, 2}},
           Case{"3.1", 4, SoundInfo::CHANNEL_CONFIG_3_0, {0, 1, 2}},
           Case{"3.0(back)", 3, SoundInfo::CHANNEL_CONFIG_2_1, {0, 1, 2}},
           Case{"4.0", 4, SoundInfo::CHANNEL_CONFIG_3_1, {0, 1, 2, 3}},
           // FL FR FC LFE BC: the back centre is channel 4, not the low frequency at 3.
           Case{"4.1", 5, SoundInfo::CHANNEL_CONFIG_3_1, {0, 1, 2, 4}},
           Case{"quad", 4, SoundInfo::CHANNEL_CONFIG_QUAD, {0, 1, 2, 3}},
           Case{"quad(side)", 4, SoundInfo::CHANNEL_CONFIG_QUAD, {0, 1, 2, 3}},
           Case{"5.1", 6, SoundInfo::CHANNEL_CONFIG_5_1, {0, 1, 2, 3, 4, 5}},
           Case{"5.1(side)", 6, SoundInfo::CHANNEL_CONFIG_5_1, {0, 1, 2, 3, 4, 5}},
           Case{"7.1", 8, SoundInfo::CHANNEL_CONFIG_7_1, {0, 1, 2, 3, 4, 5, 6, 7}},
           // Other masks and unspecified orders go by the count; every channel is kept.
           Case{"downmix", 2, SoundInfo::CHANNEL_CONFIG_STEREO, {0, 1}},
           Case{"5.0(side)", 5, SoundInfo::CHANNEL_CONFIG_4_OR_5, {0, 1, 2, 3, 4}},
           Case{nullptr, 1, SoundInfo::CHANNEL_CONFIG_MONO, {0}},
           Case{nullptr, 4, SoundInfo::CHANNEL_CONFIG_4_OR_5, {0, 1, 2, 3}},
           Case{nullptr, 5, SoundInfo::CHANNEL_CONFIG_4_OR_5, {0, 1, 2, 3, 4}},
           Case{"6.1", 7, SoundInfo::CHANNEL_CONFIG_6_OR_7, {0, 1, 2, 3, 4, 5, 6}},
           Case{nullptr, 6, SoundInfo::CHANNEL_CONFIG_6_OR_7, {0, 1, 2, 3, 4, 5}},
           Case{"7.1(wide)", 8, SoundInfo::CHANNEL_CONFIG_8_OR_MORE, {0, 1, 2, 3, 4, 5, 6, 7}},
       }) {
    AVChannelLayout const layout = c.layout != nullptr ? LayoutByName(c.layout) : UnspecifiedLayout(c.channels);
    // Checks the table itself: a wrong count in a row stops the test here instead of misleading
    // the comparisons below.
    ASSERT_EQ(layout.nb_channels, c.channels);
    Ffmpeg::FramePtr frame = MakeAudioFrame(layout, 32, 32000);
    frame->pts = 4500;
    Tz::CLogCapture capture;
    Oru::Sound const sound = ConvertAvFrameToSound(frame.get());
    std::string const name = c.layout != nullptr ? c.layout : std::to_string(c.channels) + " unspecified";
    ASSERT_TRUE(sound.IsValid()) << name;
    // Dropping a low frequency channel or falling back to the count is normal treatment and must
    // not be logged.
    EXPECT_TRUE(capture.Lines().empty()) << name;
    EXPECT_EQ(sound.GetInfo().channelConfig, c.config) << name;
    EXPECT_EQ(sound.GetSampleFrequency(), 32000u);
    EXPECT_EQ(sound.GetSampleCount(), 32u);
    EXPECT_EQ(sound.GetPts(), Oru::Pcr(4500, 0));
    // An ASSERT, because the loop below indexes the sound's channels by the expected count.
    ASSERT_EQ(sound.GetChannelCount(), c.frameChannels.size()) << name;
    for (unsigned ch = 0; ch < c.frameChannels.size(); ++ch) {
      // Comparing addresses checks sharing and channel choice at once. For "4.1", sound channel 3
      // must point at frame plane 4, not at plane 3.
      EXPECT_EQ(sound.GetChannel(ch).GetData(), reinterpret_cast<float*>(frame->extended_data[c.frameChannels[ch]]))
          << name << ch;
      EXPECT_EQ(sound.GetChannel(ch).GetSize(), 32u);
    }
  }
}

TEST(ConvertAvFrameToSound, ChannelsOutliveTheFrameAndAreFreedOnce) {
  g_frees = 0;
  Ffmpeg::FramePtr frame = MakeAudioFrame(LayoutByName("5.1(side)"), 1024);
  // The counterpart of the default Pcr above: no time stamp in the frame must give an invalid Pcr.
  frame->pts = AV_NOPTS_VALUE;
  auto sound = std::make_unique<Oru::Sound>(ConvertAvFrameToSound(frame.get()));
  EXPECT_FALSE(sound->GetPts().IsValid());
  frame.reset();
  EXPECT_EQ(g_frees, 0);
  // Channel 5, sample 1023 is 5 + 1023 / 1000 = 6.023, read after the frame is gone.
  EXPECT_FLOAT_EQ(sound->GetChannel(5)[1023], 5.0f + 1.023f);
  // The slice starts at sample 512 and keeps the memory alive by itself once the whole sound is
  // destroyed. Its first sample in channel 3 is therefore 3 + 0.512.
  auto part = std::make_unique<Oru::Sound>(sound->Slice(512, 512));
  sound.reset();
  EXPECT_EQ(g_frees, 0);
  EXPECT_FLOAT_EQ(part->GetChannel(3)[0], 3.512f);
  part.reset();
  EXPECT_EQ(g_frees, 6);
}

// A sound either adds its own references to the frame's buffers or, for a
// caller that unreferences the frame next, takes the frame's; both ways the
// channels share one holder and every buffer is freed once, after the last
// of frame and sound. A buffer that carries two channels is kept once.
TEST(ConvertAvFrameToSound, TakingOrSharingTheFramesBuffersFreesEachOnce) {
  struct Case {
    char const* what;
    bool take;
    bool twoChannelsInOneBuffer;
  };
  for (Case const& c :
       {Case{"shared", false, false}, Case{"taken", true, false}, Case{"shared, one buffer for two", false, true},
        Case{"taken, one buffer for two", true, true}}) {
    g_frees = 0;
    Ffmpeg::FramePtr frame = MakeAudioFrame(LayoutByName("stereo"), 64);
    float* const left = reinterpret_cast<float*>(frame->data[0]);
    if (c.twoChannelsInOneBuffer) {
      // Channel 1 becomes the second half of channel 0's buffer.
      av_buffer_unref(&frame->buf[1]);
      ++g_frees;
      // The 64 samples of the one buffer now serve as two channels of 32, so the count has to be
      // halved to keep channel 1 inside the buffer.
      frame->nb_samples = 32;
      frame->data[1] = frame->extended_data[1] = reinterpret_cast<uint8_t*>(left + 32);
    }
    int const buffers = c.twoChannelsInOneBuffer ? 1 : 2;
    // The two-channel case has already freed the buffer it replaced, so the checks below compare
    // with this value and not with 0.
    int const freedBefore = g_frees;
    Tz::CLogCapture capture;
    auto sound = std::make_unique<Oru::Sound>(ConvertAvFrameToSound(frame.get(), c.take));
    EXPECT_TRUE(capture.Lines().empty()) << c.what;
    ASSERT_EQ(sound->GetChannelCount(), 2u) << c.what;
    EXPECT_EQ(sound->GetChannel(0).GetData(), left) << c.what;
    EXPECT_EQ(sound->GetChannel(1).GetData(), reinterpret_cast<float*>(frame->data[1])) << c.what;
    EXPECT_EQ(sound->GetSampleCount(), static_cast<uint64_t>(frame->nb_samples)) << c.what;
    ASSERT_NE(sound->GetChannel(0).GetHolder(), nullptr) << c.what;
    EXPECT_EQ(sound->GetChannel(0).GetHolder(), sound->GetChannel(1).GetHolder()) << c.what;
    // Taking moves the references out of the frame and leaves its buf entries null; sharing leaves
    // them in place.
    EXPECT_EQ(frame->buf[0] == nullptr, c.take) << c.what;
    // Read while the frame still exists, to be compared after it is gone. It is 1.063 with
    // separate buffers and 0.063 when channel 1 is the second half of channel 0's.
    float const last = sound->GetChannel(1)[static_cast<uint64_t>(frame->nb_samples) - 1];
    frame.reset();
    EXPECT_EQ(g_frees, freedBefore) << c.what;
    EXPECT_EQ(sound->GetChannel(1)[sound->GetSampleCount() - 1], last) << c.what;
    // The references are passed on from sound to copy to slice, each previous holder being dropped
    // in turn, so nothing may be freed until the last of them goes.
    Oru::Sound copy = *sound;
    sound.reset();
    EXPECT_EQ(g_frees, freedBefore) << c.what;
    EXPECT_EQ(copy.GetChannel(0)[0], 0.0f) << c.what;
    Oru::Sound part = copy.Slice(8, 8);
    copy = Oru::Sound();
    EXPECT_EQ(g_frees, freedBefore) << c.what;
    EXPECT_FLOAT_EQ(part.GetChannel(0)[0], 0.008f) << c.what;
    part = Oru::Sound();
    // One free per buffer, not per channel: two in the plain cases and one where both channels lie
    // in the same buffer.
    EXPECT_EQ(g_frees, freedBefore + buffers) << c.what;
  }
}

TEST(ConvertAvFrameToSound, InvalidFramesAreRefusedWithTheirLogLine) {
  struct Case {
    char const* what;
    AVSampleFormat format;
    int samples;
    int channels;
    int rate;
    char const* line;
  };
  // Each row spoils one property and leaves the others valid, so the expected line can be put down
  // to that property. Float samples are refused too when they are interleaved, as the conversion
  // shares whole planes.
  for (Case const& c : {
           Case{"no samples", AV_SAMPLE_FMT_FLTP, 0, 2, 48000, "Invalid AVFrame Audio"},
           Case{"no channels", AV_SAMPLE_FMT_FLTP, 64, 0, 48000, "Invalid AVFrame Audio"},
           Case{"no rate", AV_SAMPLE_FMT_FLTP, 64, 2, 0, "Invalid AVFrame Audio"},
           Case{"s16", AV_SAMPLE_FMT_S16, 64, 2, 48000, "Unsupported sample format: s16"},
           Case{"interleaved float", AV_SAMPLE_FMT_FLT, 64, 2, 48000, "Unsupported sample format: flt"},
           Case{"no format", AV_SAMPLE_FMT_NONE, 64, 2, 48000, "Unsupported sample format: none"},
       }) {
    Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
    frame->format = c.format;
    frame->nb_samples = c.samples;
    frame->sample_rate = c.rate;
    if (c.channels > 0) {
      av_channel_layout_default(&frame->ch_layout, c.channels);
    }
    // av_frame_get_buffer() fails without a format, samples or channels, so those frames stay
    // without memory. The others get real buffers and can't be refused for lack of them.
    if (c.format != AV_SAMPLE_FMT_NONE && c.samples > 0 && c.channels > 0) {
      ASSERT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    }
    Tz::CLogCapture capture;
    Oru::Sound const sound = ConvertAvFrameToSound(frame.get());
    EXPECT_FALSE(sound.IsValid()) << c.what;
    EXPECT_EQ(sound.GetChannelCount(), 0u) << c.what;
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{c.line}) << c.what;
  }
}

TEST(ConvertAvFrameToSound, AChannelWithoutABufferIsLoggedAndLeftEmpty) {
  Ffmpeg::FramePtr frame = MakeAudioFrame(LayoutByName("stereo"), 64);
  std::vector<float> outside(64, 0.5f); // channel 1's samples live in no buffer of the frame
  av_buffer_unref(&frame->buf[1]);
  // The pointer itself is valid, so the channel has to be judged by its missing buffer. Without
  // one, nothing could keep these samples alive for the sound.
  frame->data[1] = reinterpret_cast<uint8_t*>(outside.data());
  Tz::CLogCapture capture;
  Oru::Sound const sound = ConvertAvFrameToSound(frame.get());
  // The line is captured with its trailing newline, unlike the lines expected in the tests above.
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"Missing buffer for channel 1\n"});
  ASSERT_TRUE(sound.IsValid());
  ASSERT_EQ(sound.GetChannelCount(), 2u);
  EXPECT_EQ(sound.GetChannel(0).GetSize(), 64u);
  EXPECT_EQ(sound.GetChannel(1).GetData(), nullptr);
  EXPECT_EQ(sound.GetChannel(1).GetSize(), 0u);
  EXPECT_EQ(sound.GetChannel(1).GetHolder(), nullptr);
  // The sound is still valid and channel 0 has 64 samples, yet the count for the whole sound is 0,
  // so a loop over it never touches the null channel.
  EXPECT_EQ(sound.GetSampleCount(), 0u); // nothing reads past the empty channel
}

TEST(ConvertSound, ASoundSurvivesTheRoundTripThroughAFrame) {
  // The second part of the Pcr is 0 because a frame's time stamp can't carry it; another value
  // would not come back equal.
  Oru::Sound const original = MakeCountedSound(SoundInfo::CHANNEL_CONFIG_5_1, 44100, 100, Oru::Pcr(9000, 0));
  Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
  ConvertSoundToAvFrame(original, frame.get());
  Oru::Sound const back = ConvertAvFrameToSound(frame.get());
  EXPECT_EQ(back.GetInfo(), original.GetInfo());
  EXPECT_EQ(back.GetPts(), original.GetPts());
  ASSERT_EQ(back.GetChannelCount(), 6u);
  for (unsigned c = 0; c < 6; ++c) {
    // Equal addresses after both conversions mean that neither direction copied the samples.
    EXPECT_EQ(back.GetChannel(c).GetData(), original.GetChannel(c).GetData()) << c;
  }
}

// The resampler's and the decoder's threads let go of the two sides independently.
TEST(ConvertSound, SharedBuffersMayBeReleasedOnEitherThread) {
  g_deletes = 0;
  // Repeated because the order in which the two threads let go differs from run to run, and a race
  // in the counting may show in few of the rounds.
  constexpr int ROUNDS = 200;
  for (int round = 0; round < ROUNDS; ++round) {
    auto sound =
        std::make_unique<Oru::Sound>(MakeCountedSound(SoundInfo::CHANNEL_CONFIG_STEREO, 48000, 64, Oru::Pcr(round, 0)));
    Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
    ConvertSoundToAvFrame(*sound, frame.get());
    Oru::Sound back = ConvertAvFrameToSound(frame.get());
    // The lambda holds references to locals of this round, so the thread has to be joined before
    // they go out of scope.
    std::thread other([&frame, &back] {
      frame.reset();
      back = Oru::Sound();
    });
    sound.reset();
    other.join();
  }
  // Two channels per round, so 400 in all. Fewer would mean a leak and more a double free.
  EXPECT_EQ(g_deletes, 2 * ROUNDS);
}

// A decoded AAC frame as a sound, against ffmpeg's own decoding of the file.
TEST(ConvertAvFrameToSound, DecodedAacMatchesFfmpegsSamplesChannelByChannel) {
  // ffmpeg -f lavfi -i aevalsrc=<six tones>:s=48000:c=5.1 -t 0.2 -c:a aac 51.m4a
  std::string const path = OruTest::Fixture(
      "convert/aac-5.1.m4a", {"-f", "lavfi", "-i",
                              "aevalsrc=0.1*sin(2*PI*220*t)|0.2*sin(2*PI*330*t)|0.3*sin(2*PI*440*t)|0.1*sin(2*PI*60*t)|"
                              "0.2*sin(2*PI*550*t)|0.3*sin(2*PI*660*t):s=48000:c=5.1",
                              "-t", "0.2", "-c:a", "aac"});
  ASSERT_FALSE(path.empty());
  // Raw 32-bit floats with the six channels interleaved, the form the comparison at the end walks
  // through.
  std::vector<float> const expected = OruTest::AsFloats(OruTest::FfmpegOutput({"-i", path, "-f", "f32le", "pipe:1"}));
  ASSERT_FALSE(expected.empty());

  AVFormatContext* input = nullptr;
  ASSERT_EQ(avformat_open_input(&input, path.c_str(), nullptr, nullptr), 0);
  // Takes over the context once opening has succeeded, so a failing ASSERT further down still
  // closes the file.
  Ffmpeg::InputFormatContextPtr inputOwner(input);
  ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);
  AVCodec const* codec = avcodec_find_decoder(input->streams[0]->codecpar->codec_id);
  Ffmpeg::CodecContextPtr decoder(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(decoder.get(), input->streams[0]->codecpar);
  ASSERT_EQ(avcodec_open2(decoder.get(), codec, nullptr), 0);

  std::vector<Oru::Sound> sounds;
  Ffmpeg::PacketPtr packet = Ffmpeg::MakePacket();
  Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
  // Takes out whatever frames are ready. A packet may yield none or several, so the loop runs
  // until the decoder has nothing more to give.
  auto receive = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      sounds.push_back(ConvertAvFrameToSound(frame.get()));
      av_frame_unref(frame.get()); // the sound keeps the samples
    }
  };
  while (av_read_frame(input, packet.get()) >= 0) {
    avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    receive();
  }
  // A null packet tells the decoder that the input has ended, which makes it hand out the frames
  // it still holds. Without this the end of the file would be missing.
  avcodec_send_packet(decoder.get(), nullptr);
  receive();
  // The decoder goes before any sample is compared, so the sounds have to keep the decoded buffers
  // alive without it.
  decoder.reset();

  // ffmpeg writes the same frames interleaved; skipped priming samples are
  // trimmed by both the same way.
  size_t index = 0;
  for (Oru::Sound const& sound : sounds) {
    ASSERT_TRUE(sound.IsValid());
    ASSERT_EQ(sound.GetInfo().channelConfig, SoundInfo::CHANNEL_CONFIG_5_1);
    ASSERT_EQ(sound.GetChannelCount(), 6u);
    for (uint64_t i = 0; i < sound.GetSampleCount(); ++i) {
      for (unsigned c = 0; c < 6; ++c) {
        ASSERT_LT(index, expected.size());
        // The values must match exactly, since both sides decode the same file with FFmpeg. The
        // six channels carry different tones, so a swapped pair would be noticed, and ASSERT stops
        // at the first difference instead of reporting thousands.
        ASSERT_EQ(sound.GetChannel(c)[i], expected[index]) << "channel " << c << " sample " << i;
        ++index;
      }
    }
  }
  // The loop alone would accept a decoding that ends early; this makes sure that all of the
  // expected samples were reached.
  EXPECT_EQ(index, expected.size());
}

} // namespace
