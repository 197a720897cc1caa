// Latency the plug-in's ADTS decoder adds to one access unit at live rate:
// the host puts one unit, then waits (spinning, so that its own wake-up is
// not counted) until the subscriber has its sound; the next unit follows
// after a pause in which the worker goes back to sleep, as between units of
// a live stream. The bare side decodes the same unit with a send/receive
// call of the same FFmpeg on the calling thread. Per round the added latency
// is the median plug-in time minus the median bare time, in microseconds
// (see BenchCompare.h for the output). For scale, each round also times the
// same put-and-wait through a plain mutex and condition variable to a thread
// that does nothing: the wake-up of a sleeping thread, which no hand-off
// between threads avoids at live rate (wake_floor_us), and the same decode
// as the bare side run on such a sleeping thread, woken for each unit
// (woken_us): what a hand-off to any decoding thread costs on this machine,
// wake-up and cold caches included. beyond_woken_us is the plug-in's time
// above that reference: its own queue, conversion and delivery.
//
//   bench_audio_decoder_latency [--rounds N]

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

constexpr int UNITS_PER_ROUND = 60;
// Between units; a live 48 kHz stream has one unit every 21 ms, and any gap
// of a millisecond or more lets the worker fall asleep in its wait.
constexpr int PAUSE_MS = 3;

std::vector<Oru::AudioAccessUnit> const& Stream() {
  static std::vector<Oru::AudioAccessUnit> const units = [] {
    std::string const path =
        OruTest::Fixture("bench-adts-48000-stereo-30s.aac",
                         {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):s=48000:d=30", "-c:a",
                          "aac", "-b:a", "128k", "-f", "adts"});
    return OruHost::HostDemuxer::ReadAudio(path);
  }();
  return units;
}

// A thread that sleeps on a condition variable and counts the wakes.
class Sleeper {
public:
  Sleeper()
      : m_thread([this] {
          std::unique_lock<std::mutex> guard(m_mutex);
          while (!m_stop) {
            m_cond.wait(guard, [this] { return m_pending || m_stop; });
            if (m_pending) {
              m_pending = false;
              m_woken.fetch_add(1, std::memory_order_release);
            }
          }
        }) {}
  ~Sleeper() {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_stop = true;
    }
    m_cond.notify_one();
    m_thread.join();
  }

  // Microseconds from the wake to the sleeper running.
  double WakeOnce() {
    uint64_t const before = m_woken.load(std::memory_order_acquire);
    double const start = Bench::Seconds();
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_pending = true;
    }
    m_cond.notify_one();
    while (m_woken.load(std::memory_order_acquire) == before) {
    }
    return (Bench::Seconds() - start) * 1e6;
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_pending = false;
  bool m_stop = false;
  std::atomic<uint64_t> m_woken{0};
  std::thread m_thread;
};

// A bare decoder on a thread of its own that sleeps on a condition
// variable between units, as a decoding thread sleeps at live rate.
class WokenDecoder {
public:
  WokenDecoder() : m_context(OpenAac()), m_thread([this] { Run(); }) {}
  ~WokenDecoder() {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_stop = true;
    }
    m_cond.notify_one();
    m_thread.join();
  }

  // Microseconds from handing the unit over to its frames being decoded;
  // `frames` is what the decode gave.
  double Decode(Oru::AudioAccessUnit const& unit, int& frames) {
    uint64_t const before = m_done.load(std::memory_order_acquire);
    double const start = Bench::Seconds();
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_unit = &unit;
    }
    m_cond.notify_one();
    while (m_done.load(std::memory_order_acquire) == before) {
    }
    double const elapsed = (Bench::Seconds() - start) * 1e6;
    frames = m_frames.load(std::memory_order_relaxed);
    return elapsed;
  }

  static Ffmpeg::CodecContextPtr OpenAac() {
    AVCodec const* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    Ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
    avcodec_open2(context.get(), codec, nullptr);
    return context;
  }

private:
  void Run() {
    std::unique_lock<std::mutex> guard(m_mutex);
    for (;;) {
      m_cond.wait(guard, [this] { return m_unit != nullptr || m_stop; });
      if (m_stop) {
        return;
      }
      Oru::AudioAccessUnit const* unit = std::exchange(m_unit, nullptr);
      av_new_packet(m_packet.get(), static_cast<int>(unit->GetSize()));
      std::memcpy(m_packet->data, unit->GetData().GetData(), unit->GetSize());
      m_packet->pts = unit->GetPts().GetBase();
      avcodec_send_packet(m_context.get(), m_packet.get());
      av_packet_unref(m_packet.get());
      int frames = 0;
      while (avcodec_receive_frame(m_context.get(), m_frame.get()) == 0) {
        ++frames;
        av_frame_unref(m_frame.get());
      }
      m_frames.store(frames, std::memory_order_relaxed);
      m_done.fetch_add(1, std::memory_order_release);
    }
  }

  Ffmpeg::CodecContextPtr m_context;
  Ffmpeg::PacketPtr m_packet{av_packet_alloc()};
  Ffmpeg::FramePtr m_frame{av_frame_alloc()};
  std::mutex m_mutex;
  std::condition_variable m_cond;
  Oru::AudioAccessUnit const* m_unit = nullptr;
  bool m_stop = false;
  std::atomic<int> m_frames{0};
  std::atomic<uint64_t> m_done{0};
  std::thread m_thread; // last: starts once the rest is built
};

} // namespace

int main(int argc, char** argv) {
  Bench::Options_t const options = Bench::ParseOptions(argc, argv);
  if (Stream().size() < static_cast<size_t>(UNITS_PER_ROUND) * static_cast<size_t>(options.rounds)) {
    std::fprintf(stderr, "stream too short\n");
    return 1;
  }
  InitializePlugin();

  Ffmpeg::CodecContextPtr context = WokenDecoder::OpenAac();
  Ffmpeg::PacketPtr packet(av_packet_alloc());
  Ffmpeg::FramePtr frame(av_frame_alloc());

  std::unique_ptr<Oru::AdtsDecoder> decoder = Oru::PluginFactory<Oru::AdtsDecoder>::Instance().Create("ffmpeg");
  std::atomic<uint64_t> sounds{0};
  auto const subscriber = Tz::CFunctor<void(Oru::Sound const&)>::FromCallable(
      [&sounds](Oru::Sound const&) { sounds.fetch_add(1, std::memory_order_release); });
  decoder->Subscribe(subscriber);

  std::vector<double> added;
  std::vector<double> pluginMedians;
  std::vector<double> bareMedians;
  std::vector<double> floors;
  std::vector<double> wokenMedians;
  std::vector<double> beyondWoken;
  Sleeper sleeper;
  WokenDecoder woken;
  long const switches = Bench::ContextSwitches();
  size_t next = 0;
  uint64_t expected = 0;
  for (int round = 0; round < options.rounds; ++round) {
    std::vector<double> plugin;
    std::vector<double> bare;
    std::vector<double> floor;
    std::vector<double> wokenTimes;
    for (int i = 0; i < UNITS_PER_ROUND; ++i, ++next) {
      Oru::AudioAccessUnit const& unit = Stream()[next];
      std::this_thread::sleep_for(std::chrono::milliseconds(PAUSE_MS));
      double start = Bench::Seconds();
      av_new_packet(packet.get(), static_cast<int>(unit.GetSize()));
      std::memcpy(packet->data, unit.GetData().GetData(), unit.GetSize());
      packet->pts = unit.GetPts().GetBase();
      avcodec_send_packet(context.get(), packet.get());
      av_packet_unref(packet.get());
      int produced = 0;
      while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
        ++produced;
        av_frame_unref(frame.get());
      }
      double const bareTime = Bench::Seconds() - start;

      std::this_thread::sleep_for(std::chrono::milliseconds(PAUSE_MS));
      int wokenFrames = 0;
      double const wokenTime = woken.Decode(unit, wokenFrames);

      std::this_thread::sleep_for(std::chrono::milliseconds(PAUSE_MS));
      // The decoder's first units give no sound (its delay); only units that
      // gave one on the bare side are timed.
      expected = sounds.load(std::memory_order_acquire) + static_cast<uint64_t>(produced);
      start = Bench::Seconds();
      decoder->PutAu(unit);
      if (produced == 0) {
        continue;
      }
      while (sounds.load(std::memory_order_acquire) < expected && Bench::Seconds() - start < 1.0) {
      }
      double const pluginTime = Bench::Seconds() - start;
      bare.push_back(bareTime * 1e6);
      plugin.push_back(pluginTime * 1e6);
      wokenTimes.push_back(wokenTime);
      std::this_thread::sleep_for(std::chrono::milliseconds(PAUSE_MS));
      floor.push_back(sleeper.WakeOnce());
    }
    Bench::Spread_t const pluginSpread = Bench::Spread(plugin);
    Bench::Spread_t const bareSpread = Bench::Spread(bare);
    pluginMedians.push_back(pluginSpread.median);
    bareMedians.push_back(bareSpread.median);
    added.push_back(pluginSpread.median - bareSpread.median);
    floors.push_back(Bench::Spread(floor).median);
    wokenMedians.push_back(Bench::Spread(wokenTimes).median);
    beyondWoken.push_back(pluginSpread.median - wokenMedians.back());
    std::fprintf(stderr,
                 "round %d: bare %.1f us, plug-in %.1f us, bare on a woken thread %.1f us per unit, wake of a sleeping "
                 "thread %.1f us (medians)\n",
                 round, bareSpread.median, pluginSpread.median, wokenMedians.back(), floors.back());
  }
  decoder->Drain();
  decoder->Unsubscribe(subscriber);
  double const switchesPerUnit = static_cast<double>(Bench::ContextSwitches() - switches) /
                                 (static_cast<double>(options.rounds) * UNITS_PER_ROUND);

  Bench::Spread_t const spread = Bench::Spread(added);
  std::printf("ADTS decoder, one unit at a time with %d ms pauses: put to sound minus bare decode\n", PAUSE_MS);
  std::printf("RESULT audio_decoder_added_latency added_us=%.1f min=%.1f max=%.1f rounds=%d units=%d "
              "plugin_us=%.1f bare_us=%.1f wake_floor_us=%.1f woken_us=%.1f beyond_woken_us=%.1f "
              "csw_per_unit_both=%.3f\n",
              spread.median, spread.min, spread.max, options.rounds, UNITS_PER_ROUND,
              Bench::Spread(pluginMedians).median, Bench::Spread(bareMedians).median, Bench::Spread(floors).median,
              Bench::Spread(wokenMedians).median, Bench::Spread(beyondWoken).median, switchesPerUnit);
  return 0;
}
