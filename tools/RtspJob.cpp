/*
 * Pulls an RTSP stream for a fixed time and decodes what arrives. RunRtspJob subscribes an RtspJob
 * to the input, starts it and sleeps while the units come in on the input's reading thread. The
 * first unit of each kind sets up its decoding path, and later ones go straight through. After the
 * input has stopped, Finish empties the decoders and prints the totals.
 */
#include "tools/RtspJob.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "Oru/AacDecoder.h"
#include "Oru/AdtsDecoder.h"
#include "Oru/AudioAccessUnit.h"
#include "Oru/LoasDecoder.h"
#include "Oru/Mpeg2AudioDecoder.h"
#include "Oru/Plugin.h"
#include "Oru/RtspInput.h"
#include "Oru/Sound.h"
#include "Oru/VideoAccessUnit.h"
#include "common/RedactSecrets.h"
#include "tools/VideoChain.h"

namespace OruHost {

namespace {

// Each AAC framing has a decoder interface of its own, so the codec value picks the factory. Null
// means that the codec has no decoder here or that none could be created.
std::unique_ptr<Oru::AudioDecoder> MakeAudioDecoder(Oru::AudioCodecInfo_t::Codec_e codec) {
  switch (codec) {
  case Oru::AudioCodecInfo_t::CODEC_AAC:
    return Oru::PluginFactory<Oru::AacDecoder>::Instance().Create("ffmpeg");
  case Oru::AudioCodecInfo_t::CODEC_AAC_ADTS:
    return Oru::PluginFactory<Oru::AdtsDecoder>::Instance().Create("ffmpeg");
  case Oru::AudioCodecInfo_t::CODEC_AAC_LATM:
    return Oru::PluginFactory<Oru::LoasDecoder>::Instance().Create("ffmpeg");
  case Oru::AudioCodecInfo_t::CODEC_MPEG_AUDIO:
    return Oru::PluginFactory<Oru::Mpeg2AudioDecoder>::Instance().Create("ffmpeg");
  default:
    return nullptr;
  }
}

// Receives the input's units on its reading thread.
class RtspJob {
public:
  explicit RtspJob(std::FILE* out) : m_out(out), m_video(out) {}

  // The chain is opened from the description that comes with the first unit; a later change does
  // not open it again, but still travels with each unit.
  void OnVideo(Oru::VideoCodecInfo_t const& info, Oru::AccessUnit const& unit) {
    if (!m_videoOpened) {
      HostDemuxer::Stream_t stream;
      stream.index = 0;
      stream.type = AVMEDIA_TYPE_VIDEO;
      stream.video = info;
      // Set whether or not opening works, so a failure is reported once and later video units are
      // dropped instead of trying again each time.
      m_videoOpened = true;
      m_videoUsable = m_video.Open(stream, 4);
      std::fprintf(m_out, "rtsp: video %lldx%lld at %lld/%lld, codec value %d\n",
                   static_cast<long long>(info.picture.width), static_cast<long long>(info.picture.height),
                   static_cast<long long>(info.picture.frameRateNum), static_cast<long long>(info.picture.frameRateDen),
                   info.codec);
    }
    if (m_videoUsable) {
      m_video.Put(Oru::VideoAccessUnit(unit, info));
    }
  }

  void OnAudio(Oru::AudioCodecInfo_t const& info, Oru::AccessUnit const& unit) {
    if (!m_audioOpened) {
      m_audioOpened = true;
      m_audio = MakeAudioDecoder(info.codec);
      if (m_audio) {
        // Subscribed before the first PutAu, so the sounds of the first unit are not missed.
        m_audio->Subscribe(Tz::MakeMemberFunctor<&RtspJob::OnSound>(this));
      }
      std::fprintf(m_out, "rtsp: audio at %u Hz, channel configuration %d, codec value %d%s\n", info.sampleRate,
                   info.channelConfig, info.codec, m_audio ? "" : ": no decoder");
    }
    // Counted even without a decoder, so the summary shows that audio arrived: 500 units and 0
    // sounds point to the decoding, not to the stream.
    ++m_audioUnits;
    if (m_audio) {
      m_audio->PutAu(Oru::AudioAccessUnit(unit, info));
    }
  }

  void OnSound(Oru::Sound const& sound) {
    ++m_sounds;
    m_samples += sound.GetSampleCount();
  }

  // After the input has stopped.
  int64_t Finish() {
    // Drained and destroyed before the totals are read, so that sounds still held in the decoder
    // can be counted.
    if (m_audio) {
      m_audio->Drain();
      m_audio.reset();
    }
    std::fprintf(m_out, "rtsp: audio: %llu units -> %llu sounds, %llu samples\n",
                 static_cast<unsigned long long>(m_audioUnits.load()), static_cast<unsigned long long>(m_sounds.load()),
                 static_cast<unsigned long long>(m_samples.load()));
    // Without a usable chain there are no pictures to report, so the result is 0; -1 is kept for a
    // missing input.
    return m_videoUsable ? static_cast<int64_t>(m_video.Finish()) : 0;
  }

private:
  std::FILE* m_out;
  VideoChain m_video;
  bool m_videoOpened = false; // reading thread
  // These flags need no atomics: the reading thread sets them, and Finish looks only after Stop
  // has ended the units.
  bool m_videoUsable = false;
  bool m_audioOpened = false;
  std::unique_ptr<Oru::AudioDecoder> m_audio;
  // Atomic because the decoder chooses the thread on which OnSound runs.
  std::atomic<uint64_t> m_audioUnits{0};
  std::atomic<uint64_t> m_sounds{0};
  std::atomic<uint64_t> m_samples{0};
};

} // namespace

int64_t RunRtspJob(std::string const& url, unsigned seconds, bool udp, std::FILE* out) {
  std::unique_ptr<Oru::RtspInput> input = Oru::PluginFactory<Oru::RtspInput>::Instance().Create("ffmpeg");
  if (!input) {
    std::fprintf(out, "rtsp: no RtspInput registered under \"ffmpeg\"\n");
    return -1;
  }
  RtspJob job(out);
  // Both subscriptions come before Start, so the first units already find the job.
  input->SubscribeVideo(Tz::MakeMemberFunctor<&RtspJob::OnVideo>(&job));
  input->SubscribeAudio(Tz::MakeMemberFunctor<&RtspJob::OnAudio>(&job));
  Oru::RtspInputConfig_t config;
  config.url = url;
  config.transport = udp ? Oru::RtspInputConfig_t::TRANSPORT_UDP : Oru::RtspInputConfig_t::TRANSPORT_TCP;
  config.timeout = 5000;
  input->Configure(config);
  // The log gets the redacted form of the URL, while the input is configured with the full one.
  std::fprintf(out, "rtsp: pulling %s over %s for %u s\n", RedactSecrets(url).c_str(), udp ? "UDP" : "TCP", seconds);
  std::fflush(out);
  input->Start();
  // Waits the whole time even if the stream ends early, since nothing here watches for its end.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  input->Stop(); // no unit comes once this returns
  // Read while the input still exists, as the next step destroys it.
  uint64_t const bytes = input->GetByteCount();
  // The input holds functors that point into `job`. As `job` was declared later it would be
  // destroyed first, so the input is released here, before Finish takes the decoders down.
  input.reset();
  std::fprintf(out, "rtsp: %llu bytes read\n", static_cast<unsigned long long>(bytes));
  return job.Finish();
}

} // namespace OruHost
