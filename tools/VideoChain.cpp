/*
 * Decodes a file's video and passes the pictures down a chain of plugins that hand over their
 * output by callback. RunVideoChain reads the units and calls Put; the pictures then pass through
 * OnPicture, OnDeinterlaced and OnOutput, and a stage without a plugin is skipped by calling the
 * next callback directly. The optional encoders branch off in OnPicture. Counters are atomic, and
 * the format strings and the delay sit behind m_lock, because callbacks and the feeding thread
 * share them. Sink and encoders are set before the first unit, and Finish drains the stages before
 * it reports totals.
 */
#include "tools/VideoChain.h"

#include "Oru/AvcDecoder.h"
#include "Oru/AvcEncoder.h"
#include "Oru/HevcDecoder.h"
#include "Oru/JpegEncoder.h"
#include "Oru/Mpeg2VideoDecoder.h"
#include "Oru/Picture.h"
#include "Oru/Plugin.h"
#include "tools/SubtitleChain.h"

namespace OruHost {

namespace {

char const* ScanName(Oru::PictureInfo_t::ScanType_e scanType) {
  switch (scanType) {
  case Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE:
    return "progressive";
  case Oru::PictureInfo_t::SCAN_TYPE_PSF:
    return "segmented";
  case Oru::PictureInfo_t::SCAN_TYPE_INTERLACED:
    return "interlaced";
  default:
    return "unknown scan";
  }
}

} // namespace

VideoChain::~VideoChain() {
  // The decoder's threads call into the deinterlacer and the encoders, the
  // deinterlacer's threads into the scaler, and the scaler's and the
  // encoders' threads back into this object: they end in that order.
  m_decoder.reset();
  m_deinterlacer.reset();
  m_scaler.reset();
  m_avcEncoder.reset();
  m_jpegEncoder.reset();
  // The encoders' callbacks write to these files, so they are closed after both encoders are gone.
  // OpenEncoders can fail with just one file open, hence the separate tests.
  if (m_h264File != nullptr) {
    std::fclose(m_h264File);
  }
  if (m_jpegFile != nullptr) {
    std::fclose(m_jpegFile);
  }
}

// On failure the encoders and files made so far stay in the object until the destructor releases
// them, and neither callback is subscribed.
bool VideoChain::OpenEncoders(std::string const& h264Path, std::string const& jpegPath, uint64_t thumbnail) {
  m_avcEncoder = Oru::PluginFactory<Oru::AvcEncoder>::Instance().Create("ffmpeg");
  m_jpegEncoder = Oru::PluginFactory<Oru::JpegEncoder>::Instance().Create("ffmpeg");
  if (!m_avcEncoder || !m_jpegEncoder) {
    std::fprintf(m_out, "video: no AVC or JPEG encoder registered\n");
    return false;
  }
  m_h264File = std::fopen(h264Path.c_str(), "wb");
  m_jpegFile = std::fopen(jpegPath.c_str(), "wb");
  if (m_h264File == nullptr || m_jpegFile == nullptr) {
    std::fprintf(m_out, "video: cannot write %s or %s\n", h264Path.c_str(), jpegPath.c_str());
    return false;
  }
  m_h264Path = h264Path;
  m_jpegPath = jpegPath;
  m_thumbnail = thumbnail;
  // The callbacks write to the files without testing for null, so they are subscribed once both
  // files are open.
  m_avcEncoder->Subscribe(Tz::MakeMemberFunctor<&VideoChain::OnAvcUnit>(this));
  m_jpegEncoder->Subscribe(Tz::MakeMemberFunctor<&VideoChain::OnJpegUnit>(this));
  // Settings a host uses for a contribution feed of this size.
  Oru::VideoEncoder::VideoEncoderConfig_t config;
  config.threadCount = 4;
  config.bitRate = 2000000;
  config.maxBitRate = 3000000;
  config.gopSize = 50;
  m_avcEncoder->Configure(config);
  return true;
}

void VideoChain::OnAvcUnit(Oru::VideoAccessUnit const& unit) {
  std::fwrite(unit.GetData().GetData(), 1, unit.GetSize(), m_h264File);
  ++m_avcUnits;
  m_avcBytes += unit.GetSize();
}

void VideoChain::OnJpegUnit(Oru::VideoAccessUnit const& unit) {
  // The byte count doubles as the "already written" flag: only the first JPEG unit reaches the
  // file, and a second one would be ignored.
  if (m_jpegBytes.load() == 0) {
    std::fwrite(unit.GetData().GetData(), 1, unit.GetSize(), m_jpegFile);
    m_jpegBytes += unit.GetSize();
  }
}

// Builds the chain and connects its callbacks before any unit is put. Only the decoder is
// required; a missing deinterlacer or scaler leaves its pointer null, and the callbacks then pass
// pictures around that stage.
bool VideoChain::Open(HostDemuxer::Stream_t const& stream, int64_t threadCount) {
  if (stream.type != AVMEDIA_TYPE_VIDEO) {
    return false;
  }
  switch (stream.video.codec) {
  case Oru::VideoCodecInfo_t::CODEC_MPEG2:
    m_decoder = Oru::PluginFactory<Oru::Mpeg2VideoDecoder>::Instance().Create("ffmpeg");
    m_codecName = "MPEG-2";
    break;
  case Oru::VideoCodecInfo_t::CODEC_AVC:
    m_decoder = Oru::PluginFactory<Oru::AvcDecoder>::Instance().Create("ffmpeg");
    m_codecName = "AVC";
    break;
  case Oru::VideoCodecInfo_t::CODEC_HEVC:
    m_decoder = Oru::PluginFactory<Oru::HevcDecoder>::Instance().Create("ffmpeg");
    m_codecName = "HEVC";
    break;
  // An unsupported codec leaves m_decoder null, so the test below reports it in the same way as a
  // codec with no registered plugin.
  default:
    break;
  }
  if (!m_decoder) {
    std::fprintf(m_out, "video: no decoder for stream %d\n", stream.index);
    return false;
  }
  m_deinterlacer = Oru::PluginFactory<Oru::PictureDeinterlacer>::Instance().Create("ffmpeg");
  m_scaler = Oru::PluginFactory<Oru::PictureScaler>::Instance().Create("ffmpeg");
  if (m_scaler) {
    Oru::PictureInfo_t::PixelFormat_t format;
    format.format = Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P;
    m_scaler->ConfigureOutput(OUTPUT_WIDTH, OUTPUT_HEIGHT, format, Oru::PictureScaler::SCALING_MODE_LETTERBOX);
    m_scaler->Subscribe(Tz::MakeMemberFunctor<&VideoChain::OnOutput>(this));
  }
  if (m_deinterlacer) {
    m_deinterlacer->Subscribe(Tz::MakeMemberFunctor<&VideoChain::OnDeinterlaced>(this));
  }
  m_decoder->Subscribe(Tz::MakeMemberFunctor<&VideoChain::OnPicture>(this));
  m_decoder->SubscribeDelay(Tz::MakeMemberFunctor<&VideoChain::OnDelay>(this));
  m_decoder->SubscribeDroppedFrames(Tz::MakeMemberFunctor<&VideoChain::OnDroppedFrames>(this));
  Oru::VideoDecoder::Config_t config;
  config.threadCount = threadCount;
  m_decoder->Configure(config);
  // The picture rate in the progress lines is measured from here, so it is an average over the
  // whole run and not a momentary value.
  m_start = std::chrono::steady_clock::now();
  std::fprintf(m_out, "video: decoding stream %d (%s)\n", stream.index, m_codecName.c_str());
  return true;
}

void VideoChain::Put(Oru::VideoAccessUnit const& unit) {
  // Without a decoder the unit is dropped and not counted.
  if (m_decoder) {
    ++m_units;
    m_decoder->PutAu(unit);
  }
}

uint64_t VideoChain::Finish() {
  if (!m_decoder) {
    return 0;
  }
  // The stages drain in the order the pictures flow, because draining one can push its last
  // pictures into the next. In another order, pictures could arrive at a stage that has already
  // been drained.
  m_decoder->Drain();
  if (m_deinterlacer) {
    m_deinterlacer->Drain();
  }
  if (m_scaler) {
    m_scaler->Drain();
  }
  PrintProgress("done");
  if (m_avcEncoder) {
    // The encoders are fed from OnPicture, so they drain after the decoder has delivered its last
    // picture. Their totals and the flushes follow, once the last units have been written.
    m_avcEncoder->Drain();
    m_jpegEncoder->Drain();
    std::fflush(m_h264File);
    std::fflush(m_jpegFile);
    std::fprintf(m_out, "video: re-encoded to H.264: %llu units, %llu bytes in %s\n",
                 static_cast<unsigned long long>(m_avcUnits.load()), static_cast<unsigned long long>(m_avcBytes.load()),
                 m_h264Path.c_str());
    std::fprintf(m_out, "video: thumbnail of picture %llu: %llu bytes of JPEG in %s\n",
                 static_cast<unsigned long long>(m_thumbnail), static_cast<unsigned long long>(m_jpegBytes.load()),
                 m_jpegPath.c_str());
  }
  return m_pictures;
}

// Entry point for decoded pictures. The encoders get the picture here, ahead of the deinterlacer,
// the scaler and the sink, so the H.264 file and the thumbnail show the picture as decoded and not
// the 1280x720 output.
void VideoChain::OnPicture(Oru::Picture const& picture) {
  auto const& info = *picture.GetInfo();
  char format[128];
  std::snprintf(format, sizeof(format), "%lldx%lld %s at %lld/%lld", static_cast<long long>(picture.GetWidth()),
                static_cast<long long>(picture.GetHeight()), ScanName(info.scanType),
                static_cast<long long>(info.frameRateNum), static_cast<long long>(info.frameRateDen));
  if (m_avcEncoder) {
    m_avcEncoder->PutPicture(picture);
    // The counter is raised further down, so here it is still the index of this picture counted
    // from 0: thumbnail 0 matches the first picture. An index past the last picture never matches,
    // and no JPEG is made.
    if (m_pictures.load() == m_thumbnail) {
      m_jpegEncoder->PutPicture(picture);
    }
  }
  uint64_t const count = ++m_pictures;
  {
    // The block releases the lock before PrintProgress takes it again; std::mutex is not
    // recursive, so holding it across that call would deadlock.
    std::lock_guard<std::mutex> lock(m_lock);
    m_format = format;
  }
  // A reportEvery of 0 turns the progress lines off and also keeps the modulo from dividing by
  // zero. With 25, lines appear at pictures 25, 50, 75 and so on.
  if (m_reportEvery != 0 && count % m_reportEvery == 0) {
    PrintProgress("decoding");
  }
  if (m_deinterlacer) {
    m_deinterlacer->PutPicture(picture);
  } else {
    OnDeinterlaced(picture);
  }
}

void VideoChain::OnDeinterlaced(Oru::Picture const& picture) {
  if (m_scaler) {
    m_scaler->PutPicture(picture);
  } else {
    OnOutput(picture);
  }
}

void VideoChain::OnOutput(Oru::Picture const& picture) {
  auto const& info = *picture.GetInfo();
  char format[128];
  std::snprintf(format, sizeof(format), "%lldx%lld %s at %lld/%lld", static_cast<long long>(picture.GetWidth()),
                static_cast<long long>(picture.GetHeight()), ScanName(info.scanType),
                static_cast<long long>(info.frameRateNum), static_cast<long long>(info.frameRateDen));
  ++m_outputs;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_outputFormat = format;
  }
  // The sink runs after the lock is released, so slow work in it does not hold up progress
  // printing or the other callbacks that need m_lock.
  if (m_sink) {
    m_sink(picture);
  }
}

void VideoChain::OnDelay(Oru::Pcr const& delay) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_delayTicks = delay.GetBase();
}

void VideoChain::OnDroppedFrames() { ++m_dropped; }

void VideoChain::PrintProgress(char const* what) {
  double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  // Read once, so that the count and the rate in one line come from the same number.
  uint64_t const pictures = m_pictures;
  std::lock_guard<std::mutex> lock(m_lock);
  // The lock is held during the print because the format strings are read through c_str and a
  // callback could replace them meanwhile. The delay is in 90 kHz ticks, 90 to the millisecond, so
  // 45000 prints as 500 ms; the initial -1 prints as 0.
  std::fprintf(m_out,
               "video: %s: %llu units, %llu pictures (%s), %.1f pictures/s, delay %lld ms, %llu dropped; "
               "deinterlaced and scaled: %llu pictures (%s)\n",
               what, static_cast<unsigned long long>(m_units.load()), static_cast<unsigned long long>(pictures),
               m_format.empty() ? "none yet" : m_format.c_str(), seconds > 0 ? pictures / seconds : 0.0,
               static_cast<long long>(m_delayTicks < 0 ? 0 : m_delayTicks / 90),
               static_cast<unsigned long long>(m_dropped.load()), static_cast<unsigned long long>(m_outputs.load()),
               m_outputFormat.empty() ? "none yet" : m_outputFormat.c_str());
  std::fflush(m_out);
}

int64_t RunVideoChain(std::string const& path, std::FILE* out, bool burnSubtitles, std::string const& h264Path,
                      std::string const& jpegPath) {
  HostDemuxer demuxer;
  if (!demuxer.Open(path)) {
    return -1;
  }
  int const index = demuxer.FindStream(AVMEDIA_TYPE_VIDEO);
  SubtitleChain subtitles(out); // outlives the video chain, which calls it
  VideoChain chain(out);
  if (burnSubtitles) {
    if (subtitles.Open(path)) {
      // The sink holds a reference to the local subtitle chain. It is set before Open, so it is in
      // place when the first picture comes out.
      chain.SetPictureSink([&subtitles](Oru::Picture const& picture) { subtitles.OnPicture(picture); });
    } else {
      std::fprintf(out, "subtitles: none to burn in\n");
    }
  } else {
    std::string const found = SubtitleChain::FindStream(path);
    if (!found.empty()) {
      std::fprintf(out, "subtitles: %s, not burned in (see --burn-subtitles)\n", found.c_str());
    }
  }
  bool opened = false;
  for (HostDemuxer::Stream_t const& stream : demuxer.GetStreams()) {
    // If no stream has the index that was found, opened stays false and the function returns -1.
    if (stream.index == index) {
      opened = chain.Open(stream, 4);
    }
  }
  if (!opened) {
    return -1;
  }
  if (!h264Path.empty()) {
    // The thumbnail is the picture in the middle: count the units first.
    uint64_t units = 0;
    // A second demuxer does the counting, so the read position of the first stays at the start. If
    // it cannot open the file, the count is 0 and the thumbnail is the first picture.
    HostDemuxer counter;
    HostDemuxer::Unit_t unit;
    if (counter.Open(path)) {
      while (counter.Read(unit)) {
        units += unit.type == AVMEDIA_TYPE_VIDEO && unit.stream == index ? 1 : 0;
      }
    }
    // Units stand in for pictures here: 301 units give index 150, the middle one when each unit
    // yields one picture.
    if (!chain.OpenEncoders(h264Path, jpegPath, units / 2)) {
      return -1;
    }
  }
  HostDemuxer::Unit_t unit;
  while (demuxer.Read(unit)) {
    if (unit.type == AVMEDIA_TYPE_VIDEO && unit.stream == index) {
      chain.Put(unit.video);
    }
  }
  // The drain can still send pictures to the sink, which calls into the subtitle chain, so that
  // chain is finished afterwards.
  auto const pictures = static_cast<int64_t>(chain.Finish());
  subtitles.Finish();
  return pictures;
}

} // namespace OruHost
