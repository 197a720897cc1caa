// The framework's media types: picture layouts (checked against FFmpeg's plane
// layouts), copies that share or own, sounds and access units.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "Oru/AudioAccessUnit.h"
#include "Oru/Picture.h"
#include "Oru/Sound.h"
#include "Oru/VideoAccessUnit.h"
#include "common/FfmpegConvert.h"

namespace {

using PictureInfo = Oru::PictureInfo_t;

std::shared_ptr<PictureInfo> MakeInfo(PictureInfo::PixelFormat_e format, int64_t width, int64_t height) {
  auto info = std::make_shared<PictureInfo>();
  info->width = width;
  info->height = height;
  info->pixelFormat.format = format;
  return info;
}

TEST(Picture, AllocatedChannelsHoldFfmpegsPlanesForEveryFormat) {
  for (int value = 0; value <= 14; ++value) {
    auto const format = static_cast<PictureInfo::PixelFormat_e>(value);
    AVPixelFormat const av = ConvertToAvFramePixelFormat(format);
    AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(av);
    ASSERT_NE(descriptor, nullptr) << value;
    for (int64_t width : {1920, 33}) {
      int64_t const height = width == 1920 ? 1080 : 17;
      Oru::Picture const picture(MakeInfo(format, width, height), Oru::Pcr(), true);
      int rowBytes[4] = {};
      av_image_fill_linesizes(rowBytes, av, static_cast<int>(width));
      int const planes = av_pix_fmt_count_planes(av);
      for (unsigned c = 0; c < Oru::Picture::MAX_CHANNELS; ++c) {
        SCOPED_TRACE(std::string(descriptor->name) + " " + std::to_string(width) + " channel " + std::to_string(c));
        if (static_cast<int>(c) >= planes) {
          EXPECT_EQ(picture.GetChannel(c).GetData(), nullptr);
          EXPECT_EQ(picture.GetChannelLineSize(c), 0u);
          EXPECT_EQ(picture.GetChannelHeight(c), 0u);
          continue;
        }
        unsigned long const lines = c == 0 ? height : AV_CEIL_RSHIFT(height, descriptor->log2_chroma_h);
        unsigned long const lineSize = picture.GetChannelLineSize(c);
        EXPECT_GE(lineSize, static_cast<unsigned long>(rowBytes[c]));
        EXPECT_LT(lineSize, static_cast<unsigned long>(rowBytes[c]) + 32);
        EXPECT_EQ(lineSize % 32, 0u);
        EXPECT_EQ(picture.GetChannelHeight(c), lines);
        ASSERT_NE(picture.GetChannel(c).GetData(), nullptr);
        EXPECT_EQ(picture.GetChannel(c).GetSize(), uint64_t{lineSize} * lines);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(picture.GetChannel(c).GetData()) % 32, 0u);
        // The whole channel is writable (ASan checks the extent).
        picture.GetChannel(c)[picture.GetChannel(c).GetSize() - 1] = 1;
      }
    }
  }
}

TEST(Picture, BitDepthMatchesFfmpegsDescriptors) {
  for (int value = 0; value <= 14; ++value) {
    auto const format = static_cast<PictureInfo::PixelFormat_e>(value);
    AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(ConvertToAvFramePixelFormat(format));
    EXPECT_EQ(Oru::GetPictureBitDepth(format), descriptor->comp[0].depth) << descriptor->name;
  }
  EXPECT_EQ(Oru::GetPictureBitDepth(PictureInfo::PIXEL_FORMAT_NONE), 0);
}

TEST(Picture, WithoutAllocationOrKnownFormatThereIsNoMemory) {
  Oru::Picture const layoutOnly(MakeInfo(PictureInfo::PIXEL_FORMAT_NV12, 64, 32), Oru::Pcr(), false);
  EXPECT_EQ(layoutOnly.GetChannelLineSize(0), 64u);
  EXPECT_EQ(layoutOnly.GetChannelHeight(1), 16u);
  EXPECT_EQ(layoutOnly.GetChannel(0).GetData(), nullptr);
  for (auto const& info :
       {MakeInfo(PictureInfo::PIXEL_FORMAT_NONE, 64, 32), MakeInfo(PictureInfo::PIXEL_FORMAT_YUV420P, 0, 32),
        MakeInfo(PictureInfo::PIXEL_FORMAT_YUV420P, -4, 32)}) {
    Oru::Picture const picture(info, Oru::Pcr(), true);
    EXPECT_FALSE(picture.IsValid());
    EXPECT_EQ(picture.GetChannelLineSize(0), 0u);
  }
  Oru::Picture const empty;
  ASSERT_NE(empty.GetInfo(), nullptr);
  EXPECT_EQ(empty.GetWidth(), 0);
  EXPECT_FALSE(empty.GetPts().IsValid());
  EXPECT_EQ(empty.GetChannel(uint64_t{7}).GetData(), nullptr); // past the last channel
}

TEST(Picture, TheSharingConstructorDerivesHeightsFromSizes) {
  auto luma = Tz::CSlice<unsigned char>::Allocate(128 * 10);
  auto chroma = Tz::CSlice<unsigned char>::Allocate(128 * 5);
  Tz::CSlice<unsigned char> slices[3] = {luma, chroma, {}};
  unsigned long lineSizes[3] = {128, 128, 0};
  Oru::Picture const picture(MakeInfo(PictureInfo::PIXEL_FORMAT_NV12, 100, 10), Oru::Pcr(5, 0), slices, lineSizes);
  EXPECT_EQ(picture.GetChannel(0).GetData(), luma.GetData());
  EXPECT_EQ(picture.GetChannelHeight(0), 10u);
  EXPECT_EQ(picture.GetChannelHeight(1), 5u);
  EXPECT_EQ(picture.GetChannelHeight(2), 0u);
  EXPECT_EQ(luma.GetHolder()->GetCount(), 3u); // the caller's copy, the array's, the picture's
}

TEST(Picture, CopiesOwnOrSharePixelsAndDescriptionByTheirFlags) {
  Oru::Picture const original(MakeInfo(PictureInfo::PIXEL_FORMAT_YUV420P, 64, 16), Oru::Pcr(90, 0), true);
  for (unsigned c = 0; c < 3; ++c) {
    for (uint64_t i = 0; i < original.GetChannel(c).GetSize(); ++i) {
      original.GetChannel(c)[i] = static_cast<unsigned char>(c + i);
    }
  }
  struct Case {
    bool copyPixels;
    bool copyInfo;
  };
  for (Case const& c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    Oru::Picture const copy(original, c.copyPixels, c.copyInfo);
    SCOPED_TRACE(std::to_string(c.copyPixels) + " " + std::to_string(c.copyInfo));
    EXPECT_EQ(copy.GetPts(), original.GetPts());
    EXPECT_EQ(copy.GetInfo() == original.GetInfo(), !c.copyInfo);
    EXPECT_EQ(*copy.GetInfo(), *original.GetInfo());
    for (unsigned ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(copy.GetChannel(ch).GetData() == original.GetChannel(ch).GetData(), !c.copyPixels);
      EXPECT_EQ(copy.GetChannelLineSize(ch), original.GetChannelLineSize(ch));
      EXPECT_EQ(copy.GetChannelHeight(ch), original.GetChannelHeight(ch));
      ASSERT_EQ(copy.GetChannel(ch).GetSize(), original.GetChannel(ch).GetSize());
      EXPECT_TRUE(std::equal(copy.GetChannel(ch).begin(), copy.GetChannel(ch).end(), original.GetChannel(ch).begin()));
    }
  }
  // An owned copy no longer follows the original.
  Oru::Picture const owned(original, true, true);
  original.GetChannel(0)[0] = 99;
  original.GetInfo()->width = 1;
  EXPECT_EQ(owned.GetChannel(0)[0], 0);
  EXPECT_EQ(owned.GetWidth(), 64);
}

TEST(PictureInfo, DefaultsAndEquality) {
  PictureInfo const info;
  EXPECT_EQ(info.frameRateDen, 1);
  EXPECT_EQ(info.aspectRatioDen, 1);
  EXPECT_EQ(info.pixelFormat.format, PictureInfo::PIXEL_FORMAT_NONE);
  EXPECT_FALSE(info.pixelFormat.flag);
  EXPECT_EQ(info.scanType, PictureInfo::SCAN_TYPE_UNKNOWN);
  EXPECT_TRUE(info.topFieldFirst);
  PictureInfo other = info;
  EXPECT_EQ(other, info);
  other.maxFall = 1;
  EXPECT_NE(other, info);
  other = info;
  other.pixelFormat.flag = true;
  EXPECT_NE(other, info);
}

// ---- Sound ----

TEST(Sound, LimitSoundValueClampsOnlyWhatIsOutOfRange) {
  float const inf = std::numeric_limits<float>::infinity();
  float const nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in;
    float out;
    bool changed;
  };
  for (Case const& c :
       {Case{0.5f, 0.5f, false}, Case{1.0f, 1.0f, false}, Case{-1.0f, -1.0f, false}, Case{1.0001f, 1.0f, true},
        Case{-3.0f, -1.0f, true}, Case{inf, 1.0f, true}, Case{-inf, -1.0f, true}, Case{nan, 0.0f, true}}) {
    // The last sample of a short sound, and samples of a long one inside
    // and at the edges of the blocks the check scans at a time.
    struct Where {
      uint64_t samples;
      unsigned channel;
      uint64_t index;
    };
    for (Where const& w : {Where{4, 1, 3}, Where{1024, 0, 0}, Where{1024, 0, 127}, Where{1024, 1, 128},
                           Where{1024, 1, 1023}, Where{1000, 0, 999}}) {
      Oru::Sound sound(w.samples, Oru::SoundInfo_t{Oru::SoundInfo_t::CHANNEL_CONFIG_STEREO, 48000}, Oru::Pcr());
      sound.GetChannel(w.channel)[w.index] = c.in;
      EXPECT_EQ(sound.LimitSoundValue(), c.changed) << c.in << " at " << w.index;
      EXPECT_EQ(sound.GetChannel(w.channel)[w.index], c.out) << c.in << " at " << w.index;
      EXPECT_FALSE(sound.LimitSoundValue()) << c.in; // nothing left to change
    }
  }
}

TEST(Sound, SliceSharesTheSamplesAndMovesTheTime) {
  Oru::Sound const sound(480, Oru::SoundInfo_t{Oru::SoundInfo_t::CHANNEL_CONFIG_5_1, 48000}, Oru::Pcr(9000, 0));
  ASSERT_EQ(sound.GetChannelCount(), 6u);
  struct Case {
    uint64_t first;
    uint64_t count;
    uint64_t samples;
    int64_t ticks; // from the sound's time
  };
  for (Case const& c :
       {Case{0, 100, 100, 0}, Case{48, 1000, 432, 27000}, Case{480, 10, 0, 270000}, Case{900, 10, 0, 270000}}) {
    Oru::Sound const part = sound.Slice(c.first, c.count);
    EXPECT_TRUE(part.IsValid());
    EXPECT_EQ(part.GetSampleCount(), c.samples) << c.first;
    EXPECT_EQ(part.GetInfo(), sound.GetInfo());
    EXPECT_EQ((part.GetPts() - sound.GetPts()).GetValue(), c.ticks) << c.first;
    EXPECT_EQ(part.GetChannel(5).GetData(), sound.GetChannel(5).GetData() + std::min<uint64_t>(c.first, 480));
  }
  Oru::Sound untimed(10, Oru::SoundInfo_t{Oru::SoundInfo_t::CHANNEL_CONFIG_MONO, 48000}, Oru::Pcr());
  EXPECT_FALSE(untimed.Slice(5, 5).GetPts().IsValid());
}

TEST(Sound, ValidityAndChannelsByConfiguration) {
  EXPECT_FALSE(Oru::Sound().IsValid());
  EXPECT_EQ(Oru::Sound().GetChannel(0).GetData(), nullptr);
  unsigned const counts[] = {1, 2, 3, 3, 4, 4, 6, 8, 5, 7, 8};
  for (int config = 0; config < static_cast<int>(std::size(counts)); ++config) {
    Oru::Sound const sound(16, Oru::SoundInfo_t{static_cast<Oru::SoundInfo_t::ChannelConfig_e>(config), 8000},
                           Oru::Pcr());
    EXPECT_TRUE(sound.IsValid());
    EXPECT_EQ(sound.GetChannelCount(), counts[config]) << config;
    EXPECT_EQ(sound.GetChannel(sound.GetChannelCount() - 1).GetSize(), 16u) << config;
    EXPECT_EQ(sound.GetChannel(sound.GetChannelCount()).GetData(), nullptr) << config;
  }
}

// Sounds built from slices keep every channel given, in order, also past
// the eight a configuration has at most; copies and parts share them, and the
// sample count is the shortest channel's.
TEST(Sound, EveryGivenChannelIsKeptInOrderAndShared) {
  for (unsigned channels : {1u, 8u, 9u, 12u}) {
    std::vector<Tz::CSlice<float>> slices;
    for (unsigned c = 0; c < channels; ++c) {
      slices.push_back(Tz::CSlice<float>::Allocate(c == channels - 1 ? 40 : 64));
      slices.back()[10] = static_cast<float>(c);
    }
    std::vector<Tz::CSlice<float>> const given = slices;
    Oru::Sound const fromCopy(Oru::SoundInfo_t{Oru::SoundInfo_t::CHANNEL_CONFIG_8_OR_MORE, 48000}, Oru::Pcr(), slices);
    Oru::Sound const fromMove(Oru::SoundInfo_t{Oru::SoundInfo_t::CHANNEL_CONFIG_8_OR_MORE, 48000}, Oru::Pcr(),
                              std::move(slices));
    for (Oru::Sound const& sound : {fromCopy, fromMove, Oru::Sound(fromMove), fromMove.Slice(10, 100)}) {
      ASSERT_EQ(sound.GetChannelCount(), channels);
      EXPECT_LE(sound.GetSampleCount(), 40u) << channels;
      for (unsigned c = 0; c < channels; ++c) {
        ASSERT_NE(sound.GetChannel(c).GetData(), nullptr) << channels << " " << c;
        EXPECT_EQ(sound.GetChannel(c).GetHolder(), given[c].GetHolder()) << channels << " " << c;
        EXPECT_TRUE(sound.GetChannel(c)[0] == static_cast<float>(c) || sound.GetChannel(c)[10] == static_cast<float>(c))
            << channels << " " << c;
      }
      EXPECT_EQ(sound.GetChannel(channels).GetData(), nullptr);
    }
    EXPECT_EQ(fromMove.GetSampleCount(), 40u);
    EXPECT_EQ(given[0].GetHolder()->GetCount(), 3u); // given, fromCopy, fromMove
    // Moving hands every channel over and leaves none behind.
    Oru::Sound source = fromCopy;
    Oru::Sound target = Oru::Sound(8, Oru::SoundInfo_t{Oru::SoundInfo_t::CHANNEL_CONFIG_STEREO, 8000}, Oru::Pcr());
    target = std::move(source);
    EXPECT_EQ(source.GetChannelCount(), 0u);
    EXPECT_EQ(source.GetSampleCount(), 0u);
    EXPECT_EQ(target.GetChannelCount(), channels);
    Oru::Sound const moved(std::move(target));
    EXPECT_EQ(target.GetChannelCount(), 0u);
    EXPECT_EQ(moved.GetChannel(channels - 1).GetHolder(), given[channels - 1].GetHolder());
    EXPECT_EQ(given[0].GetHolder()->GetCount(), 4u);
  }
}

// ---- Access units ----

TEST(AccessUnit, CopiesShareTheBytesAndCopyOwnsThem) {
  std::vector<unsigned char> borrowed = {1, 2, 3, 4};
  Oru::AccessUnit const unit(Tz::CSlice<unsigned char>(borrowed.data(), borrowed.size()), Oru::Pcr(10, 0),
                             Oru::Pcr(9, 0));
  Oru::AccessUnit const shared = unit;
  EXPECT_EQ(shared.GetData().GetData(), borrowed.data());
  Oru::AccessUnit const owned = unit.Copy();
  EXPECT_NE(owned.GetData().GetData(), borrowed.data());
  EXPECT_NE(owned.GetData().GetHolder(), nullptr);
  EXPECT_EQ(owned.GetPts(), Oru::Pcr(10, 0));
  EXPECT_EQ(owned.GetDts(), Oru::Pcr(9, 0));

  Oru::AudioCodecInfo_t info;
  info.codec = Oru::AudioCodecInfo_t::CODEC_AAC_ADTS;
  info.sampleRate = 48000;
  Oru::AudioAccessUnit const audio(unit, info, 1024);
  Oru::AudioAccessUnit const audioCopy = audio.Copy();
  Oru::VideoCodecInfo_t videoInfo;
  videoInfo.codec = Oru::VideoCodecInfo_t::CODEC_AVC;
  Oru::VideoAccessUnit const video(unit, videoInfo, Oru::VideoAccessUnit::FRAME_TYPE_I);
  Oru::VideoAccessUnit const videoCopy = video.Copy();
  borrowed.assign(4, 0);
  for (Oru::AccessUnit const* copy :
       {static_cast<Oru::AccessUnit const*>(&owned), static_cast<Oru::AccessUnit const*>(&audioCopy),
        static_cast<Oru::AccessUnit const*>(&videoCopy)}) {
    EXPECT_EQ(std::vector<unsigned char>(copy->GetData().begin(), copy->GetData().end()),
              (std::vector<unsigned char>{1, 2, 3, 4}));
  }
  EXPECT_EQ(audioCopy.GetCodecInfo(), info);
  EXPECT_EQ(audioCopy.GetSampleCount(), 1024u);
  EXPECT_EQ(videoCopy.GetCodecInfo(), videoInfo);
  EXPECT_EQ(videoCopy.GetFrameType(), Oru::VideoAccessUnit::FRAME_TYPE_I);
  EXPECT_EQ(Oru::AudioAccessUnit().GetCodecInfo().codec, Oru::AudioCodecInfo_t::CODEC_NONE);
  EXPECT_EQ(Oru::VideoAccessUnit().GetCodecInfo().codec, Oru::VideoCodecInfo_t::CODEC_OTHER);
}

} // namespace
