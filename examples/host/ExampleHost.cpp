// A small host of the FFmpeg plug-in: it loads the plug-in, encodes one
// second of a stereo tone to AAC in ADTS with the plug-in's encoder, decodes
// the units with the plug-in's decoder and checks what comes back.
//
//   example-host [path of liboruffmpeg.so]

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "Oru/AdtsDecoder.h"
#include "Oru/AdtsEncoder.h"
#include "Oru/AudioAccessUnit.h"
#include "Oru/Plugin.h"
#include "Oru/Sound.h"
#include "Tz/MyPrintf.h"

int main(int argc, char** argv) {
  std::string const plugin = argc > 1 ? argv[1] : ORU_PLUGIN_PATH;
  if (!Oru::LoadPlugin(plugin)) {
    return 1;
  }
  std::unique_ptr<Oru::AdtsEncoder> encoder = Oru::PluginFactory<Oru::AdtsEncoder>::Instance().Create("ffmpeg");
  std::unique_ptr<Oru::AdtsDecoder> decoder = Oru::PluginFactory<Oru::AdtsDecoder>::Instance().Create("ffmpeg");
  if (!encoder || !decoder) {
    std::fprintf(stderr, "example-host: %s registers no ADTS encoder and decoder under \"ffmpeg\"\n", plugin.c_str());
    return 1;
  }

  std::mutex lock;
  uint64_t samples = 0;
  double energy = 0;
  decoder->Subscribe(Oru::AudioDecoder::SoundFunctor_t::FromCallable([&](Oru::Sound const& sound) {
    std::lock_guard<std::mutex> guard(lock);
    samples += sound.GetSampleCount();
    for (uint64_t i = 0; i < sound.GetSampleCount(); ++i) {
      energy += double(sound.GetChannel(0)[i]) * sound.GetChannel(0)[i];
    }
  }));
  std::atomic<unsigned> units{0};
  encoder->Subscribe(Oru::AudioEncoder::AuFunctor_t::FromCallable([&](Oru::AudioAccessUnit const& unit) {
    ++units;
    decoder->PutAu(unit);
  }));

  Oru::AudioEncoder::Config_t config; // AAC LC, stereo, 48 kHz, 128 kbit/s
  encoder->Configure(config);
  constexpr uint32_t RATE = 48000;
  constexpr uint64_t CHUNK = 1024;
  Oru::SoundInfo_t const info{Oru::SoundInfo_t::CHANNEL_CONFIG_STEREO, RATE};
  for (uint64_t first = 0; first < RATE; first += CHUNK) {
    Oru::Sound sound(CHUNK, info, Oru::Pcr(static_cast<int64_t>(first * Oru::Pcr::BASE_FREQUENCY / RATE), 0));
    for (uint64_t i = 0; i < CHUNK; ++i) {
      double const t = double(first + i) / RATE;
      sound.GetChannel(0)[i] = float(0.5 * std::sin(2 * M_PI * 440 * t));
      sound.GetChannel(1)[i] = float(0.25 * std::sin(2 * M_PI * 660 * t));
    }
    encoder->PutSound(sound);
  }
  encoder->Drain();
  decoder->Drain();

  std::lock_guard<std::mutex> guard(lock);
  double const rms = samples > 0 ? std::sqrt(energy / double(samples)) : 0;
  std::printf("example-host: %u access units, %llu samples decoded, left channel RMS %.3f\n", units.load(),
              static_cast<unsigned long long>(samples), rms);
  // A 0.5 sine has an RMS of 0.354; the encoder's priming and tail move the count a little.
  bool const good = samples >= RATE - 2 * CHUNK && std::fabs(rms - 0.354) < 0.03;
  if (!good) {
    Tz::MyPrintf("example-host: the decoded tone is not the one encoded");
  }
  return good ? 0 : 1;
}
