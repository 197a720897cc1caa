// Fuzz target of the audio decoder components: the input is an elementary
// stream (ADTS, LOAS or MPEG audio), cut into access units by FFmpeg's parser
// and put into a new decoder, which is drained and destroyed. For the raw AAC
// decoder each ADTS frame loses its header, whose rate and channels travel in
// the unit's codec description instead (a change reopens the decoder).
//
// Built once per decoder with ORU_FUZZ_DECODER naming the component.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "FuzzSupport.h"
#include "Oru/AudioAccessUnit.h"
#include "Tz/CFunctor.h"
#include "audio/FfmpegAacDecoder.h"
#include "audio/FfmpegAdtsDecoder.h"
#include "audio/FfmpegLoasDecoder.h"
#include "audio/FfmpegMpeg2AudioDecoder.h"

namespace {

#if ORU_FUZZ_DECODER == 1
using Decoder = FfmpegAacDecoder;
constexpr AVCodecID PARSER = AV_CODEC_ID_AAC;
constexpr Oru::AudioCodecInfo_t::Codec_e CODEC = Oru::AudioCodecInfo_t::CODEC_AAC;
#elif ORU_FUZZ_DECODER == 2
using Decoder = FfmpegAdtsDecoder;
constexpr AVCodecID PARSER = AV_CODEC_ID_AAC;
constexpr Oru::AudioCodecInfo_t::Codec_e CODEC = Oru::AudioCodecInfo_t::CODEC_AAC_ADTS;
#elif ORU_FUZZ_DECODER == 3
using Decoder = FfmpegLoasDecoder;
constexpr AVCodecID PARSER = AV_CODEC_ID_AAC_LATM;
constexpr Oru::AudioCodecInfo_t::Codec_e CODEC = Oru::AudioCodecInfo_t::CODEC_AAC_LATM;
#elif ORU_FUZZ_DECODER == 5
using Decoder = FfmpegMpeg2AudioDecoder;
constexpr AVCodecID PARSER = AV_CODEC_ID_MP2;
constexpr Oru::AudioCodecInfo_t::Codec_e CODEC = Oru::AudioCodecInfo_t::CODEC_MPEG_AUDIO;
#else
#error "ORU_FUZZ_DECODER names no audio decoder"
#endif

constexpr uint32_t ADTS_RATES[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                     16000, 12000, 11025, 8000,  7350,  0,     0,     0};
constexpr Oru::AudioCodecInfo_t::ChannelConfig_e ADTS_CHANNELS[8] = {
    Oru::AudioCodecInfo_t::CHANNEL_CONFIG_NONE,   Oru::AudioCodecInfo_t::CHANNEL_CONFIG_MONO,
    Oru::AudioCodecInfo_t::CHANNEL_CONFIG_STEREO, Oru::AudioCodecInfo_t::CHANNEL_CONFIG_3_0,
    Oru::AudioCodecInfo_t::CHANNEL_CONFIG_3_1,    Oru::AudioCodecInfo_t::CHANNEL_CONFIG_6_OR_7,
    Oru::AudioCodecInfo_t::CHANNEL_CONFIG_5_1,    Oru::AudioCodecInfo_t::CHANNEL_CONFIG_7_1};

// The unit a host gives the decoder for one parsed frame.
Oru::AudioAccessUnit MakeUnit(Fuzz::Bytes const& frame, int64_t index) {
  Oru::AudioCodecInfo_t info;
  info.codec = CODEC;
  size_t header = 0;
  if (CODEC == Oru::AudioCodecInfo_t::CODEC_AAC && frame.size() >= 7 && frame[0] == 0xFF && (frame[1] & 0xF0) == 0xF0) {
    header = (frame[1] & 0x01) != 0 ? 7 : 9; // protection_absent, else a CRC follows
    info.sampleRate = ADTS_RATES[(frame[2] >> 2) & 0x0F];
    info.channelConfig = ADTS_CHANNELS[((frame[2] & 0x01) << 2) | (frame[3] >> 6)];
    info.bitsPerSample = static_cast<Oru::AudioCodecInfo_t::BitsPerSample_e>(frame[3] & 0x03);
  }
  header = header < frame.size() ? header : frame.size();
  Oru::Pcr const pts(index * 1920, 0);
  return Oru::AudioAccessUnit(Oru::AccessUnit(Fuzz::Slice(frame.data() + header, frame.size() - header), pts, pts),
                              info);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  Fuzz::Initialise();
  std::vector<Fuzz::Bytes> const frames = Fuzz::SplitWithParser(PARSER, data, size);
  float volatile sink = 0;
  size_t sounds = 0;
  {
    auto decoder = std::make_unique<Decoder>();
    auto const functor = Tz::CFunctor<void(Oru::Sound const&)>::FromCallable([&](Oru::Sound const& sound) {
      if (!sound.IsValid() || sound.GetSampleCount() == 0) {
        Fuzz::Fail("a decoder delivered an empty or invalid sound");
      }
      sink = sink + Fuzz::TouchSound(sound);
      ++sounds;
    });
    decoder->Subscribe(functor);
    for (size_t i = 0; i < frames.size(); ++i) {
      decoder->PutAu(MakeUnit(frames[i], static_cast<int64_t>(i)));
    }
    decoder->Drain();
    decoder->Unsubscribe(functor);
  }
  Fuzz::CheckLogBound(frames.size(), 2, 4);
  return 0;
}
