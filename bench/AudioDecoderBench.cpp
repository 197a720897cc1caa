// Decodes one AAC stream (ADTS, 48 kHz stereo, 30 s) through the plug-in's
// ADTS decoder (made by the framework's factory, as a host does, with a
// subscriber that does nothing) and through a bare libavcodec send/receive
// loop of the same FFmpeg, in one run, and prints the throughput ratio. The
// difference is what the plug-in's queue, thread hop, sound conversion and
// range check cost. Both keep their decoder for the whole run.
//
//   AudioDecoderBench [benchmark options]

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BestTimeRecorder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "Oru/AdtsDecoder.h"
#include "Oru/Plugin.h"
#include "Oru/Sound.h"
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

// The first `count` units of the stream.
std::vector<Oru::AudioAccessUnit> Units(benchmark::State const& state) {
  auto const& all = Stream();
  return std::vector<Oru::AudioAccessUnit>(
      all.begin(), all.begin() + std::min<int64_t>(state.range(0), static_cast<int64_t>(all.size())));
}

void BareLibavcodec(benchmark::State& state) {
  auto const units = Units(state);
  AVCodec const* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  Ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
  avcodec_open2(context.get(), codec, nullptr);
  Ffmpeg::PacketPtr packet(av_packet_alloc());
  Ffmpeg::FramePtr frame(av_frame_alloc());
  int64_t samples = 0;
  for (auto _ : state) {
    for (Oru::AudioAccessUnit const& unit : units) {
      // The same copy into a packet that the plug-in makes.
      av_new_packet(packet.get(), static_cast<int>(unit.GetSize()));
      std::memcpy(packet->data, unit.GetData().GetData(), unit.GetSize());
      packet->pts = unit.GetPts().GetBase();
      avcodec_send_packet(context.get(), packet.get());
      av_packet_unref(packet.get());
      while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
        samples += frame->nb_samples;
        av_frame_unref(frame.get());
      }
    }
  }
  benchmark::DoNotOptimize(samples);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * units.size()));
}

// One decoder for the whole run, as a host keeps it for a stream: each
// iteration puts the units and drains.
void PluginDecoder(benchmark::State& state) {
  auto const units = Units(state);
  InitializePlugin();
  std::unique_ptr<Oru::AdtsDecoder> decoder = Oru::PluginFactory<Oru::AdtsDecoder>::Instance().Create("ffmpeg");
  uint64_t samples = 0;
  auto const subscriber = Tz::CFunctor<void(Oru::Sound const&)>::FromCallable(
      [&samples](Oru::Sound const& sound) { samples += sound.GetSampleCount(); });
  decoder->Subscribe(subscriber);
  for (auto _ : state) {
    for (Oru::AudioAccessUnit const& unit : units) {
      decoder->PutAu(unit);
    }
    decoder->Drain();
  }
  decoder->Unsubscribe(subscriber);
  benchmark::DoNotOptimize(samples);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * units.size()));
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (Stream().empty()) {
    std::fprintf(stderr, "no stream to decode\n");
    return 1;
  }
  // 600 units fit in the decoder's queue, so the producer never waits; with
  // the whole stream (over 1400 units) it waits on the full queue, and every
  // unit the worker takes wakes it. The two loops alternate, so that a change
  // of machine load hits both alike.
  int64_t const counts[] = {600, static_cast<int64_t>(Stream().size())};
  for (int round = 0; round < 3; ++round) {
    for (int64_t count : counts) {
      benchmark::RegisterBenchmark("bare_libavcodec", BareLibavcodec)
          ->Arg(count)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark("plugin_adts_decoder", PluginDecoder)
          ->Arg(count)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }

  BestTimeRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  std::printf("\nAAC-LC ADTS 48 kHz stereo, best of 3 rounds\n");
  for (int64_t count : counts) {
    double const ratio =
        recorder.Ratio("bare_libavcodec/" + std::to_string(count), "plugin_adts_decoder/" + std::to_string(count));
    if (ratio > 0) {
      std::printf("%5lld units: throughput ratio plug-in / bare libavcodec: %.3f (goal >= 0.95)\n",
                  static_cast<long long>(count), ratio);
    }
  }
  return 0;
}
