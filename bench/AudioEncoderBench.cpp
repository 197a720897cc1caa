// Encodes the same PCM (10 s of two tones, 48 kHz stereo, planar float in
// sounds of 1000 samples) to AAC-LC in ADTS at 128 kbit/s through the
// plug-in's ADTS encoder (made by the framework's factory, as a host does,
// with a subscriber that only counts bytes) and through a bare loop of the
// same FFmpeg (libswresample to the encoder's format, then libavcodec's
// "libfdk_aac"), interleaved in one run (see BenchCompare.h for the output).
// The difference is what the plug-in's two queues, two thread hops and filter
// graph cost. Both open a fresh encoder for every pass, as the plug-in does
// after a drain.
//
//   bench_audio_encoder [--rounds N] [--min-time S]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "Oru/AdtsEncoder.h"
#include "Oru/Plugin.h"
#include "Oru/Sound.h"
#include "bench/BenchCompare.h"
#include "common/FfmpegPtr.h"
#include "plugin/InitializePlugin.h"

namespace {

constexpr int RATE = 48000;
constexpr uint64_t SOUND_SIZE = 1000;
constexpr uint64_t SOUNDS = 480; // 10 s

std::vector<Oru::Sound> const& Sounds() {
  static std::vector<Oru::Sound> const sounds = [] {
    std::vector<Oru::Sound> made;
    Oru::SoundInfo_t const info{Oru::SoundInfo_t::CHANNEL_CONFIG_STEREO, RATE};
    for (uint64_t k = 0; k < SOUNDS; ++k) {
      uint64_t const first = k * SOUND_SIZE;
      Oru::Sound sound(SOUND_SIZE, info, Oru::Pcr(static_cast<int64_t>(first) * 90000 / RATE, 0));
      for (uint64_t i = 0; i < SOUND_SIZE; ++i) {
        double const t = static_cast<double>(first + i) / RATE;
        sound.GetChannel(0).GetData()[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
        sound.GetChannel(1).GetData()[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 660 * t));
      }
      made.push_back(sound);
    }
    return made;
  }();
  return sounds;
}

AVDictionary* Options() {
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "ar", RATE, 0);
  av_dict_set_int(&options, "ab", 128000, 0);
  av_dict_set_int(&options, "profile", 1, 0);
  av_dict_set_int(&options, "ch_layout", AV_CH_LAYOUT_STEREO, 0);
  return options;
}

// Sends one frame (null to flush) and counts the packet bytes that come out.
void SendAndReceive(AVCodecContext* context, AVFrame* frame, AVPacket* packet, int64_t& bytes) {
  avcodec_send_frame(context, frame);
  while (avcodec_receive_packet(context, packet) == 0) {
    bytes += packet->size;
    av_packet_unref(packet);
  }
}

// One pass of the bare loop: a fresh encoder and resampler, every sound, flush.
void BareEncode(std::vector<Oru::Sound> const& sounds, int64_t& bytes) {
  AVCodec const* codec = avcodec_find_encoder_by_name("libfdk_aac");
  Ffmpeg::PacketPtr packet(av_packet_alloc());
  Ffmpeg::FramePtr frame(av_frame_alloc());
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  Ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
  context->sample_fmt = AV_SAMPLE_FMT_S16;
  AVDictionary* options = Options();
  avcodec_open2(context.get(), codec, &options);
  av_dict_free(&options);
  SwrContext* raw = nullptr;
  swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_S16, RATE, &stereo, AV_SAMPLE_FMT_FLTP, RATE, 0, nullptr);
  Ffmpeg::SwrContextPtr swr(raw);
  swr_init(swr.get());
  int const frameSize = context->frame_size;
  int64_t pts = 0;
  // Convert each sound into the resampler's buffer; take whole frames out.
  auto const emit = [&](bool flush) {
    while (swr_get_delay(swr.get(), RATE) >= (flush ? 1 : frameSize)) {
      frame->format = AV_SAMPLE_FMT_S16;
      frame->sample_rate = RATE;
      frame->nb_samples = frameSize;
      av_channel_layout_copy(&frame->ch_layout, &stereo);
      av_frame_get_buffer(frame.get(), 0);
      int const got = swr_convert(swr.get(), frame->data, frameSize, nullptr, 0);
      frame->nb_samples = got;
      frame->pts = pts;
      pts += got;
      SendAndReceive(context.get(), frame.get(), packet.get(), bytes);
      av_frame_unref(frame.get());
    }
  };
  for (Oru::Sound const& sound : sounds) {
    uint8_t const* in[2] = {reinterpret_cast<uint8_t const*>(sound.GetChannel(0).GetData()),
                            reinterpret_cast<uint8_t const*>(sound.GetChannel(1).GetData())};
    swr_convert(swr.get(), nullptr, 0, in, static_cast<int>(sound.GetSampleCount()));
    emit(false);
  }
  emit(true);
  SendAndReceive(context.get(), nullptr, packet.get(), bytes);
}

} // namespace

int main(int argc, char** argv) {
  Bench::Options_t const options = Bench::ParseOptions(argc, argv);
  if (avcodec_find_encoder_by_name("libfdk_aac") == nullptr) {
    std::fprintf(stderr, "this FFmpeg has no libfdk_aac encoder\n");
    return 1;
  }
  InitializePlugin();
  // One encoder for the whole run, configured once, as a host keeps it for a
  // stream: each pass puts the sounds and drains (which closes the encoder;
  // the next pass reopens it).
  std::unique_ptr<Oru::AdtsEncoder> encoder = Oru::PluginFactory<Oru::AdtsEncoder>::Instance().Create("ffmpeg");
  Oru::AudioEncoder::Config_t config;
  config.profile = Oru::AudioEncoder::PROFILE_AAC_LC;
  config.channelConfig = Oru::AudioCodecInfo_t::CHANNEL_CONFIG_STEREO;
  config.sampleRate = RATE;
  config.bitRate = 128000;
  encoder->Configure(config);
  int64_t pluginBytes = 0;
  auto const subscriber = Tz::CFunctor<void(Oru::AudioAccessUnit const&)>::FromCallable(
      [&pluginBytes](Oru::AudioAccessUnit const& unit) { pluginBytes += static_cast<int64_t>(unit.GetSize()); });
  encoder->Subscribe(subscriber);
  int64_t bareBytes = 0;

  std::printf("AAC-LC ADTS 128 kbit/s, 48 kHz stereo, sounds of %llu samples\n",
              static_cast<unsigned long long>(SOUND_SIZE));
  // 140 sounds make 137 frames, which fit in the engine's queue, so the
  // resampler never waits for the encoder; with all 480 (469 frames) it
  // waits on the full queue.
  struct Case_t {
    char const* name;
    uint64_t sounds;
  } const cases[] = {{"audio_encoder_140_sounds_queue_never_full", 140}, {"audio_encoder_480_sounds", SOUNDS}};
  for (Case_t const& test : cases) {
    std::vector<Oru::Sound> const sounds(Sounds().begin(),
                                         Sounds().begin() + static_cast<long>(std::min(test.sounds, SOUNDS)));
    Bench::Compare(
        test.name, sounds.size(), [&] { BareEncode(sounds, bareBytes); },
        [&] {
          for (Oru::Sound const& sound : sounds) {
            encoder->PutSound(sound);
          }
          encoder->Drain();
        },
        options);
  }
  encoder->Unsubscribe(subscriber);
  std::printf("encoded bytes: bare %lld, plug-in %lld\n", static_cast<long long>(bareBytes),
              static_cast<long long>(pluginBytes));
  return 0;
}
