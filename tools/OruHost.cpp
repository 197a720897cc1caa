// Sample host: loads the plug-in with dlopen, calls InitializePlugin, lists,
// per framework interface, what is registered under "ffmpeg", then decodes
// the audio and the video of a sample (by default the built-in one, a short
// broadcast-like transport stream) through the plug-in's decoders and prints
// what they delivered. The decoded video is re-encoded to H.264 (written to
// the output, by default oru-host-output.h264 in the current directory) and
// the picture in the middle of the stream is written as a JPEG thumbnail
// next to it (same name, ".jpg"). Components are only ever obtained from the
// framework's factories; the host never links the plug-in.
//
// With --url (or by default on the sample) it first reads the input through
// the plug-in's URL container and prints the program map it receives; an HLS
// URL (".m3u8") goes through the HLS container instead, which lists a
// master's profiles and plays --profile (or the first), decrypted with --key
// (32 hexadecimal digits) when given. With --burn-subtitles the decoded
// pictures also go through the subtitle overlay, which burns the sample's DVB
// subtitles (or teletext) into them. With --rtmp it finally publishes the
// sample (its H.264 and AAC) through the plug-in's RTMP output to an rtmp://
// URL or into a local .flv file.
//
// An rtsp:// sample or URL is pulled through the plug-in's RTSP input
// instead, for --seconds (10 by default), over TCP or, with --udp, over UDP.
//
//   oru-host [--plugin PATH] [--sample PATH|rtsp://...] [--url URL [--profile URL] [--key HEX]]
//            [--burn-subtitles] [--output PATH] [--rtmp URL] [--seconds N] [--udp]

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Oru/AacDecoder.h"
#include "Oru/AdtsDecoder.h"
#include "Oru/LoasDecoder.h"
#include "Oru/Mpeg2AudioDecoder.h"
#include "Oru/Plugin.h"
#include "Oru/PluginRegistry.h"
#include "Oru/Sound.h"
#include "tools/HlsInput.h"
#include "tools/HostDemuxer.h"
#include "tools/RtmpPublish.h"
#include "tools/RtspJob.h"
#include "tools/UrlInput.h"
#include "tools/VideoChain.h"

namespace {

// The directory of this program.
std::string SelfDirectory() {
  char self[PATH_MAX];
  ssize_t const length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) {
    return ".";
  }
  self[length] = '\0';
  std::string dir(self);
  return dir.substr(0, dir.rfind('/'));
}

// The installed file relative to the host (../lib, ../share), else the one of the build tree.
std::string InstalledOr(std::string const& relative, char const* buildPath) {
  std::string const installed = SelfDirectory() + "/../" + relative;
  return access(installed.c_str(), R_OK) == 0 ? installed : buildPath;
}

int ListRegistrations() {
  int count = 0;
  for (std::string const& interfaceName : Oru::PluginFactoryBase::GetInterfaceNames()) {
    Oru::PluginFactoryBase& factory = Oru::PluginFactoryBase::ForInterface(interfaceName.c_str());
    bool const registered = factory.Find("ffmpeg") != nullptr;
    std::printf("  Oru::%-26s %s\n", interfaceName.c_str(), registered ? "ffmpeg" : "-");
    count += registered ? 1 : 0;
  }
  std::printf("%d interface(s) registered under \"ffmpeg\"\n", count);
  return count;
}

// ---- Audio ----

// The decoder a host picks for the codec value of a stream's units.
std::unique_ptr<Oru::AudioDecoder> MakeAudioDecoder(Oru::AudioCodecInfo_t::Codec_e codec, char const** name) {
  switch (codec) {
  case Oru::AudioCodecInfo_t::CODEC_AAC:
    *name = "AacDecoder";
    return Oru::PluginFactory<Oru::AacDecoder>::Instance().Create("ffmpeg");
  case Oru::AudioCodecInfo_t::CODEC_AAC_ADTS:
    *name = "AdtsDecoder";
    return Oru::PluginFactory<Oru::AdtsDecoder>::Instance().Create("ffmpeg");
  case Oru::AudioCodecInfo_t::CODEC_AAC_LATM:
    *name = "LoasDecoder";
    return Oru::PluginFactory<Oru::LoasDecoder>::Instance().Create("ffmpeg");
  case Oru::AudioCodecInfo_t::CODEC_MPEG_AUDIO:
    *name = "Mpeg2AudioDecoder";
    return Oru::PluginFactory<Oru::Mpeg2AudioDecoder>::Instance().Create("ffmpeg");
  default:
    *name = "-";
    return nullptr;
  }
}

// What the decoder of one stream delivered; written on its worker, read after Drain().
struct AudioSummary_t {
  uint64_t sounds = 0;
  uint64_t samples = 0;
  unsigned channels = 0;
  uint32_t rate = 0;
  Oru::Pcr first;
  Oru::Pcr last;
  float peak = 0;
  uint64_t resets = 0;

  void Add(Oru::Sound const& sound) {
    if (sounds++ == 0) {
      first = sound.GetPts();
    }
    last = sound.GetPts();
    samples += sound.GetSampleCount();
    channels = sound.GetChannelCount();
    rate = sound.GetSampleFrequency();
    for (unsigned channel = 0; channel < sound.GetChannelCount(); ++channel) {
      for (float sample : sound.GetChannel(channel)) {
        peak = std::max(peak, std::fabs(sample));
      }
    }
  }
};

double Seconds(Oru::Pcr const& time) {
  return time.IsValid() ? static_cast<double>(time.GetBase()) / Oru::Pcr::BASE_FREQUENCY : -1.0;
}

// Decodes every audio stream of the sample through the plug-in; false if one
// could not be decoded at all.
bool DecodeAudio(std::string const& sample) {
  std::vector<OruHost::HostDemuxer::Stream_t> streams;
  {
    OruHost::HostDemuxer probe;
    if (!probe.Open(sample)) {
      return false;
    }
    streams = probe.GetStreams();
  }
  bool ok = true;
  for (auto const& stream : streams) {
    if (stream.type != AVMEDIA_TYPE_AUDIO) {
      continue;
    }
    std::vector<Oru::AudioAccessUnit> const units = OruHost::HostDemuxer::ReadAudio(sample, stream.index);
    if (units.empty()) {
      std::printf("audio stream %d: no units\n", stream.index);
      ok = false;
      continue;
    }
    char const* name = nullptr;
    std::unique_ptr<Oru::AudioDecoder> decoder = MakeAudioDecoder(units.front().GetCodecInfo().codec, &name);
    if (!decoder) {
      std::printf("audio stream %d: %s, codec value %d: no decoder\n", stream.index, avcodec_get_name(stream.codecId),
                  units.front().GetCodecInfo().codec);
      ok = false;
      continue;
    }
    AudioSummary_t summary;
    auto const onSound = Tz::MakeMemberFunctor<&AudioSummary_t::Add>(&summary);
    auto const onReset = Tz::CFunctor<void(bool)>::FromCallable([&summary](bool) { ++summary.resets; });
    int reportedCodec = -1;
    decoder->SubscribeDecodedCodec(Tz::CFunctor<void(Oru::AudioCodecInfo_t::Codec_e)>::FromCallable(
        [&reportedCodec](Oru::AudioCodecInfo_t::Codec_e codec) { reportedCodec = codec; }));
    decoder->Subscribe(onSound);
    decoder->SubscribeResetDefragmenter(onReset);
    for (auto const& unit : units) {
      decoder->PutAu(unit);
    }
    decoder->Drain();
    decoder->Unsubscribe(onSound);
    decoder->UnsubscribeResetDefragmenter(onReset);

    std::printf("audio stream %d: %s through Oru::%s (codec value %d): %zu units -> %llu sounds, %llu samples, "
                "%u channel(s) at %u Hz, pts %.3f .. %.3f s, peak %.3f, %llu reset request(s)\n",
                stream.index, avcodec_get_name(stream.codecId), name, reportedCodec, units.size(),
                static_cast<unsigned long long>(summary.sounds), static_cast<unsigned long long>(summary.samples),
                summary.channels, summary.rate, Seconds(summary.first), Seconds(summary.last), summary.peak,
                static_cast<unsigned long long>(summary.resets));
    ok = ok && summary.sounds > 0;
  }
  return ok;
}

} // namespace

int main(int argc, char** argv) {
  std::string plugin = InstalledOr("lib/liboruffmpeg.so", ORU_PLUGIN_BUILD_PATH);
  std::string sample = InstalledOr("share/oru-host/sample.ts", ORU_SAMPLE_BUILD_PATH);
  std::string output = "oru-host-output.h264";
  std::string url;
  std::string profile;
  std::string key;
  std::string rtmp;
  bool burnSubtitles = false;
  unsigned seconds = 10;
  bool udp = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--burn-subtitles") == 0) {
      burnSubtitles = true;
    } else if (std::strcmp(argv[i], "--plugin") == 0 && i + 1 < argc) {
      plugin = argv[++i];
    } else if (std::strcmp(argv[i], "--sample") == 0 && i + 1 < argc) {
      sample = argv[++i];
    } else if (std::strcmp(argv[i], "--output") == 0 && i + 1 < argc) {
      output = argv[++i];
    } else if (std::strcmp(argv[i], "--url") == 0 && i + 1 < argc) {
      url = argv[++i];
    } else if (std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc) {
      profile = argv[++i];
    } else if (std::strcmp(argv[i], "--key") == 0 && i + 1 < argc) {
      key = argv[++i];
    } else if (std::strcmp(argv[i], "--rtmp") == 0 && i + 1 < argc) {
      rtmp = argv[++i];
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--udp") == 0) {
      udp = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--plugin PATH] [--sample PATH|rtsp://...] [--url URL [--profile URL] [--key HEX]] "
                   "[--burn-subtitles] [--output PATH] [--rtmp URL] [--seconds N] [--udp]\n",
                   argv[0]);
      return 2;
    }
  }
  // The thumbnail goes next to the output.
  std::string const slash = output.substr(0, output.rfind('/') + 1);
  std::string const name = output.substr(slash.size());
  std::string const thumbnail = slash + name.substr(0, name.rfind('.')) + ".jpg";
  std::printf("Loading %s\n", plugin.c_str());
  if (!Oru::LoadPlugin(plugin)) {
    return 1;
  }
  ListRegistrations();

  if (OruHost::IsHlsUrl(url)) {
    return OruHost::ReadThroughHlsContainer(url, profile, key) > 0 ? 0 : 1;
  }
  std::string const& input = url.empty() ? sample : url;
  if (input.rfind("rtsp://", 0) == 0) {
    return OruHost::RunRtspJob(input, seconds, udp) > 0 ? 0 : 1;
  }

  bool const read = OruHost::ReadThroughUrlContainer(input) > 0;
  if (!url.empty()) {
    return read ? 0 : 1;
  }

  std::printf("Decoding %s\n", sample.c_str());
  bool const audio = DecodeAudio(sample);

  bool const video = OruHost::RunVideoChain(sample, stdout, burnSubtitles, output, thumbnail) > 0;

  bool const published = rtmp.empty() || OruHost::PublishToRtmp(sample, rtmp) > 0;

  return read && audio && video && published ? 0 : 1;
}
