#pragma once

// The sample host's video chain: the decoder registered under "ffmpeg" for
// the stream's codec, fed with the stream's access units, then the
// deinterlacer and the scaler (to 1280x720, letterboxed); it prints the
// pictures, their rate and the dropped input as it goes. Optionally the
// decoded pictures are re-encoded to H.264 by the "ffmpeg" AVC encoder and
// one of them is written as a JPEG thumbnail by the "ffmpeg" JPEG encoder.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Oru/Pcr.h"
#include "Oru/PictureDeinterlacer.h"
#include "Oru/PictureScaler.h"
#include "Oru/VideoDecoder.h"
#include "Oru/VideoEncoder.h"
#include "tools/HostDemuxer.h"

namespace OruHost {

class VideoChain {
public:
  // Progress is printed every `reportEvery` pictures.
  explicit VideoChain(std::FILE* out = stdout, uint64_t reportEvery = 25) : m_out(out), m_reportEvery(reportEvery) {}
  ~VideoChain();
  VideoChain(VideoChain const&) = delete;
  VideoChain& operator=(VideoChain const&) = delete;

  // Creates the decoder for the stream (MPEG-2, AVC or HEVC); false when the
  // stream is not video or no decoder is registered for its codec.
  bool Open(HostDemuxer::Stream_t const& stream, int64_t threadCount = 0);
  void Put(Oru::VideoAccessUnit const& unit);
  // Re-encodes every decoded picture to an H.264 elementary stream at
  // `h264Path` and writes picture number `thumbnail` (counted from 0) as a
  // JPEG image at `jpegPath`; call before the first unit. False when an
  // encoder or a file cannot be made.
  bool OpenEncoders(std::string const& h264Path, std::string const& jpegPath, uint64_t thumbnail);
  // Drains the chain (and the encoders) and prints the totals; returns the
  // pictures decoded.
  uint64_t Finish();

  // Also hands every picture to `sink`, on the decoder's thread (set before Open).
  void SetPictureSink(std::function<void(Oru::Picture const&)> sink) { m_sink = std::move(sink); }

  uint64_t GetPictureCount() const { return m_pictures; }
  uint64_t GetDroppedCount() const { return m_dropped; }
  // Pictures out of the scaler.
  uint64_t GetOutputCount() const { return m_outputs; }

  static constexpr unsigned long OUTPUT_WIDTH = 1280;
  static constexpr unsigned long OUTPUT_HEIGHT = 720;

private:
  void OnPicture(Oru::Picture const& picture);
  void OnDeinterlaced(Oru::Picture const& picture);
  void OnOutput(Oru::Picture const& picture);
  void OnDelay(Oru::Pcr const& delay);
  void OnDroppedFrames();
  void OnAvcUnit(Oru::VideoAccessUnit const& unit);
  void OnJpegUnit(Oru::VideoAccessUnit const& unit);
  void PrintProgress(char const* what);

  std::FILE* m_out;
  uint64_t m_reportEvery;
  // Destroyed in the destructor in chain order: each stage's threads call
  // into the next one.
  std::unique_ptr<Oru::VideoDecoder> m_decoder;
  std::unique_ptr<Oru::PictureDeinterlacer> m_deinterlacer;
  std::unique_ptr<Oru::PictureScaler> m_scaler;
  std::string m_codecName;
  std::chrono::steady_clock::time_point m_start;
  std::atomic<uint64_t> m_units{0};
  std::atomic<uint64_t> m_pictures{0};
  std::atomic<uint64_t> m_dropped{0};
  std::atomic<uint64_t> m_outputs{0};
  std::mutex m_lock; // guards the fields below and the printing
  std::string m_format;
  std::string m_outputFormat;
  int64_t m_delayTicks = -1;

  // Re-encoding; the files are written on the encoders' threads.
  std::unique_ptr<Oru::VideoEncoder> m_avcEncoder;
  std::unique_ptr<Oru::VideoEncoder> m_jpegEncoder;
  std::FILE* m_h264File = nullptr;
  std::FILE* m_jpegFile = nullptr;
  std::string m_h264Path;
  std::string m_jpegPath;
  uint64_t m_thumbnail = 0;
  std::atomic<uint64_t> m_avcUnits{0};
  std::atomic<uint64_t> m_avcBytes{0};
  std::atomic<uint64_t> m_jpegBytes{0};
  std::function<void(Oru::Picture const&)> m_sink;
};

// Decodes the first video stream of `path` with the chain; returns the
// number of pictures, or -1 when the file has no decodable video. With
// `burnSubtitles` the pictures also go through a subtitle chain that burns
// the input's DVB subtitles or teletext into them. With an `h264Path`, the
// pictures are re-encoded there and the picture in the middle of the stream
// is written as a JPEG thumbnail at `jpegPath`.
int64_t RunVideoChain(std::string const& path, std::FILE* out = stdout, bool burnSubtitles = false,
                      std::string const& h264Path = "", std::string const& jpegPath = "");

} // namespace OruHost
