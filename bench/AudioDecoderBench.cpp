// Decodes one AAC stream (ADTS, 48 kHz stereo, 30 s) through the plug-in's
// ADTS decoder (made by the framework's factory, as a host does, with a
// subscriber that only counts samples) and through a bare libavcodec
// send/receive loop of the same FFmpeg, interleaved in one run (see
// BenchCompare.h for the output). The difference is what the plug-in's queue,
// thread hop, sound conversion and range check cost. Both keep their decoder
// for the whole run; each plug-in pass puts the units and drains.
//
//   bench_audio_decoder [--rounds N] [--min-time S]

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "Oru/AdtsDecoder.h"
#include "Oru/Plugin.h"
#include "Oru/Sound.h"
#include "bench/BenchCompare.h"
#include "common/FfmpegPtr.h"
#include "plugin/InitializePlugin.h"
#include "support/Fixture.h"
#include "tools/HostDemuxer.h"

namespace {

std::vector<Oru::AudioAccessUnit> const& Stream() {
  static std::vector<Oru::AudioAccessUnit> const units = [] {
    //   ffmpeg -f lavfi -i "aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):s=48000:d=30" -c:a aac -b:a 128k
    //          -f adts bench-adts-48000-stereo-30s.aac
    std::string const path =
        OruTest::Fixture("bench-adts-48000-stereo-30s.aac",
                         {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):s=48000:d=30", "-c:a",
                          "aac", "-b:a", "128k", "-f", "adts"});
    return OruHost::HostDemuxer::ReadAudio(path);
  }();
  return units;
}

class BareDecoder {
public:
  BareDecoder() {
    AVCodec const* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    m_context.reset(avcodec_alloc_context3(codec));
    avcodec_open2(m_context.get(), codec, nullptr);
  }

  void Decode(std::vector<Oru::AudioAccessUnit> const& units) {
    for (Oru::AudioAccessUnit const& unit : units) {
      // The same copy into a packet that the plug-in makes.
      av_new_packet(m_packet.get(), static_cast<int>(unit.GetSize()));
      std::memcpy(m_packet->data, unit.GetData().GetData(), unit.GetSize());
      m_packet->pts = unit.GetPts().GetBase();
      avcodec_send_packet(m_context.get(), m_packet.get());
      av_packet_unref(m_packet.get());
      while (avcodec_receive_frame(m_context.get(), m_frame.get()) == 0) {
        m_samples += static_cast<uint64_t>(m_frame->nb_samples);
        av_frame_unref(m_frame.get());
      }
    }
  }

  uint64_t Samples() const { return m_samples; }

private:
  Ffmpeg::CodecContextPtr m_context;
  Ffmpeg::PacketPtr m_packet{av_packet_alloc()};
  Ffmpeg::FramePtr m_frame{av_frame_alloc()};
  uint64_t m_samples = 0;
};

} // namespace

int main(int argc, char** argv) {
  Bench::Options_t const options = Bench::ParseOptions(argc, argv);
  if (Stream().empty()) {
    std::fprintf(stderr, "no stream to decode\n");
    return 1;
  }
  InitializePlugin();
  BareDecoder bare;
  std::unique_ptr<Oru::AdtsDecoder> decoder = Oru::PluginFactory<Oru::AdtsDecoder>::Instance().Create("ffmpeg");
  uint64_t samples = 0;
  auto const subscriber = Tz::CFunctor<void(Oru::Sound const&)>::FromCallable(
      [&samples](Oru::Sound const& sound) { samples += sound.GetSampleCount(); });
  decoder->Subscribe(subscriber);

  std::printf("AAC-LC ADTS 48 kHz stereo, %zu units in the stream\n", Stream().size());
  // 600 units fit in the decoder's queue, so the producer never waits; with
  // the whole stream (over 1400 units) it waits on the full queue.
  struct Case_t {
    char const* name;
    size_t units;
  } const cases[] = {{"audio_decoder_600_units_queue_never_full", 600},
                     {"audio_decoder_whole_stream_queue_full", Stream().size()}};
  for (Case_t const& test : cases) {
    std::vector<Oru::AudioAccessUnit> const units(Stream().begin(),
                                                  Stream().begin() + std::min(test.units, Stream().size()));
    Bench::Compare(
        test.name, units.size(), [&] { bare.Decode(units); },
        [&] {
          for (Oru::AudioAccessUnit const& unit : units) {
            decoder->PutAu(unit);
          }
          decoder->Drain();
        },
        options);
  }
  decoder->Unsubscribe(subscriber);
  std::printf("decoded samples: bare %llu, plug-in %llu\n", static_cast<unsigned long long>(bare.Samples()),
              static_cast<unsigned long long>(samples));
  return 0;
}
