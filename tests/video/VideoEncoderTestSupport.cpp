/*
 * Gives encoder tests their source pictures, a place to gather encoded units, and the means to
 * decode and measure them. MakePictures() turns a generated raw video file into framework
 * pictures; the encoder under test hands its units to a UnitCollector, whose copy of the list goes
 * to DecodeUnits(). The decoded frames can then be compared with the sources by PlanePsnr(), which
 * converts a source picture to an FFmpeg frame first. The collector guards its list with one
 * mutex, so units may arrive on another thread while a test reads it. The last helpers sort log
 * lines and measure brightness.
 */
#include "video/VideoEncoderTestSupport.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "common/FfmpegConvert.h"
#include "support/Fixture.h"

namespace EncoderTest {

// Each call makes a new object, so pictures built from the same source do not share their
// description. The frame rate is passed on as given, even when it is zero; the fallback of 25/1 in
// MakePictures() affects the generated file but not this record.
std::shared_ptr<Oru::PictureInfo_t> MakeInfo(Source_t const& source) {
  auto info = std::make_shared<Oru::PictureInfo_t>();
  info->width = source.width;
  info->height = source.height;
  info->frameRateNum = source.rateNum;
  info->frameRateDen = source.rateDen;
  info->aspectRatioNum = 1;
  info->aspectRatioDen = 1;
  info->pixelFormat = ConvertToPicturePixelFormat(source.format, false);
  info->scanType = source.scanType;
  info->topFieldFirst = source.topFieldFirst;
  return info;
}

std::vector<Oru::Picture> MakePictures(Source_t const& source, int count, int64_t first, int64_t step) {
  char const* formatName = av_get_pix_fmt_name(source.format);
  std::string const size = std::to_string(source.width) + "x" + std::to_string(source.height);
  std::string const rate = std::to_string(source.rateNum > 0 ? source.rateNum : 25) + "/" +
                           std::to_string(source.rateDen > 0 ? source.rateDen : 1);
  std::string filter = source.lavfi;
  // The first option of a lavfi source follows "=", later ones follow ":". So "testsrc" becomes
  // "testsrc=size=...", while "color=c=red" becomes "color=c=red:size=...".
  filter += filter.find('=') == std::string::npos ? "=" : ":";
  // Odd sizes are scaled from the next even one (the sources round them).
  int const evenWidth = (source.width + 1) & ~1;
  int const evenHeight = (source.height + 1) & ~1;
  filter += "size=" + std::to_string(evenWidth) + "x" + std::to_string(evenHeight) + ":rate=" + rate;
  if (evenWidth != source.width || evenHeight != source.height) {
    filter += ",scale=" + std::to_string(source.width) + ":" + std::to_string(source.height);
  }
  if (!source.filters.empty()) {
    filter += "," + source.filters;
  }
  std::string name = "enc_" + source.lavfi + (source.filters.empty() ? "" : "_" + source.filters) + "_" + size + "_" +
                     formatName + "_" + std::to_string(count) + ".yuv";
  // The name is built from filter text, whose separators are awkward in a file name; a "/" would
  // even be taken for a directory.
  for (char& c : name) {
    if (c == '=' || c == ':' || c == ',' || c == '/') {
      c = '_';
    }
  }
  std::string const path = OruTest::Fixture(name, {"-f", "lavfi", "-i", filter, "-frames:v", std::to_string(count),
                                                   "-pix_fmt", formatName, "-f", "rawvideo"});
  std::vector<uint8_t> const raw = OruTest::ReadFile(path);
  // Alignment 1 means no padding between lines, which is how the rawvideo output stores them. An
  // 8-bit 4:2:0 frame of 176x144 takes 38016 bytes.
  int const frameSize = av_image_get_buffer_size(source.format, source.width, source.height, 1);
  // Throws instead of returning fewer pictures, so a test cannot pass on a short or missing
  // source. The size check also keeps the frame offsets below inside the buffer.
  if (path.empty() || frameSize <= 0 || raw.size() < static_cast<size_t>(frameSize) * static_cast<size_t>(count)) {
    throw std::runtime_error("no source frames for " + name);
  }
  // A negative step asks for one frame period in time stamp ticks, rounded down by the integer
  // division. Without a rate it is 3600, one frame at 25 per second in 90 kHz ticks, to match the
  // fallback rate above.
  if (step < 0) {
    step = source.rateNum > 0 ? Oru::Pcr::BASE_FREQUENCY * source.rateDen / source.rateNum : 3600;
  }
  uint8_t* planes[4] = {};
  int lineSizes[4] = {};
  std::vector<Oru::Picture> pictures;
  for (int i = 0; i < count; ++i) {
    uint8_t const* frameBytes = raw.data() + static_cast<size_t>(frameSize) * static_cast<size_t>(i);
    // Sets pointers into `raw` and copies nothing, so the buffer has to live until the lines below
    // are copied.
    av_image_fill_arrays(planes, lineSizes, frameBytes, source.format, source.width, source.height, 1);
    Oru::Picture picture(MakeInfo(source), Oru::Pcr(first + i * step, 0), true);
    AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(source.format);
    for (int plane = 0; plane < av_pix_fmt_count_planes(source.format); ++plane) {
      // Chroma heights round up, so a 4:2:0 picture of 5 lines has 3 chroma lines; a plain shift
      // would lose the last one.
      int const lines = plane == 0 ? source.height : AV_CEIL_RSHIFT(source.height, descriptor->log2_chroma_h);
      unsigned char* destination = picture.GetChannel(static_cast<uint64_t>(plane)).GetData();
      unsigned long const stride = picture.GetChannelLineSize(static_cast<uint64_t>(plane));
      for (int line = 0; line < lines; ++line) {
        // Copies line by line because the picture may pad its lines while the file does not. The
        // length is that of the packed source line, so the padding is left untouched.
        std::memcpy(destination + static_cast<size_t>(line) * stride,
                    planes[plane] + static_cast<size_t>(line) * static_cast<size_t>(lineSizes[plane]),
                    static_cast<size_t>(lineSizes[plane]));
      }
    }
    pictures.push_back(picture);
  }
  return pictures;
}

Tz::CFunctor<void(Oru::VideoAccessUnit const&)> UnitCollector::Functor() {
  // The functor holds a bare pointer to the collector, which must therefore outlive whatever calls
  // it.
  return Tz::CFunctor<void(Oru::VideoAccessUnit const&)>::FromCallable([this](Oru::VideoAccessUnit const& unit) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_units.push_back(unit); // shares the packet's buffer
  });
}

size_t UnitCollector::Count() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_units.size();
}

// Returns a copy of the list made under the lock, so the caller can walk it while more units
// arrive.
std::vector<Oru::VideoAccessUnit> UnitCollector::Units() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_units;
}

uint64_t UnitCollector::TotalBytes() const {
  std::lock_guard<std::mutex> lock(m_lock);
  uint64_t bytes = 0;
  for (auto const& unit : m_units) {
    bytes += unit.GetSize();
  }
  return bytes;
}

namespace {

// Takes frames until the decoder gives none. Needing more input, the end of the stream and an
// error all end the loop alike, so a failure shows up as missing frames.
void Receive(AVCodecContext* context, std::vector<DecodedFrame_t>& frames) {
  for (;;) {
    Ffmpeg::FramePtr frame(av_frame_alloc());
    if (avcodec_receive_frame(context, frame.get()) != 0) {
      return;
    }
    DecodedFrame_t decoded;
    decoded.pts = frame->pts;
    decoded.width = frame->width;
    decoded.height = frame->height;
    decoded.format = static_cast<AVPixelFormat>(frame->format);
    decoded.interlaced = (frame->flags & AV_FRAME_FLAG_INTERLACED) != 0;
    decoded.topFieldFirst = (frame->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) != 0;
    decoded.sampleAspectRatio = frame->sample_aspect_ratio;
    if (AVFrameSideData const* side = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_A53_CC); side != nullptr) {
      decoded.hasCaptions = true;
      decoded.captions.assign(side->data, side->data + side->size);
    }
    // The move leaves `frame` empty, so it has to come after the fields and side data have been
    // read.
    decoded.frame = std::move(frame);
    frames.push_back(std::move(decoded));
  }
}

} // namespace

// Returns the frames in the order the decoder gives them, which is display order, not the order of
// the units. A decoder that cannot be opened gives an empty list.
std::vector<DecodedFrame_t> DecodeUnits(AVCodecID codecId, std::vector<Oru::VideoAccessUnit> const& units) {
  std::vector<DecodedFrame_t> frames;
  AVCodec const* codec = avcodec_find_decoder(codecId);
  Ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
  context->pkt_timebase = AVRational{1, 90000};
  // One thread avoids the extra delay of frame threading and keeps runs repeatable.
  context->thread_count = 1;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) {
    return frames;
  }
  // Copies the bytes into a packet of its own because FFmpeg decoders read a little past the end,
  // and av_new_packet() adds the zeroed padding for that. Frames are fetched after each packet so
  // that the decoder has room to accept the next.
  auto send = [&](unsigned char const* bytes, size_t size, int64_t pts, int64_t dts) {
    Ffmpeg::PacketPtr packet(av_packet_alloc());
    av_new_packet(packet.get(), static_cast<int>(size));
    std::memcpy(packet->data, bytes, size);
    packet->pts = pts;
    packet->dts = dts;
    avcodec_send_packet(context.get(), packet.get());
    Receive(context.get(), frames);
  };
  for (auto const& unit : units) {
    unsigned char const* bytes = unit.GetData().GetData();
    size_t const size = unit.GetSize();
    int64_t const pts = ConvertPtsToAvPts(unit.GetPts());
    int64_t const dts = ConvertPtsToAvPts(unit.GetDts());
    // Looks for 00 00 01 B7 at the very end of the unit. The size test comes first so that the
    // indexes cannot go below zero.
    bool const ended =
        size >= 4 && bytes[size - 4] == 0 && bytes[size - 3] == 0 && bytes[size - 2] == 1 && bytes[size - 1] == 0xB7;
    if (codecId == AV_CODEC_ID_MPEG2VIDEO && ended) {
      // FFmpeg's MPEG-2 decoder gives up the picture it holds only for an
      // end code in a packet of its own, as the plug-in's decoder sends it.
      send(bytes, size - 4, pts, dts);
      // A unit of 1000 bytes goes out as packets of 996 and 4. The end code carries no time
      // stamps, since those of the unit belong to the picture already sent.
      send(bytes + size - 4, 4, AV_NOPTS_VALUE, AV_NOPTS_VALUE);
    } else {
      send(bytes, size, pts, dts);
    }
  }
  // A null packet starts draining, which brings out the pictures still held back for reordering.
  // The decoder takes no more input after it.
  avcodec_send_packet(context.get(), nullptr);
  Receive(context.get(), frames);
  return frames;
}

// Makes a deep copy, so the frame stays valid after the picture is gone.
Ffmpeg::FramePtr PictureToFrame(Oru::Picture const& picture) {
  Ffmpeg::FramePtr frame(av_frame_alloc());
  AVPixelFormat const format = ConvertToAvFramePixelFormat(picture.GetInfo()->pixelFormat.format);
  frame->format = format;
  frame->width = static_cast<int>(picture.GetWidth());
  frame->height = static_cast<int>(picture.GetHeight());
  // Needs the format and both dimensions set beforehand, as it works out the plane sizes from
  // them. The 0 lets FFmpeg choose the alignment, so lines may be padded.
  av_frame_get_buffer(frame.get(), 0);
  AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(format);
  for (int plane = 0; plane < av_pix_fmt_count_planes(format); ++plane) {
    int const lines = plane == 0 ? frame->height : AV_CEIL_RSHIFT(frame->height, descriptor->log2_chroma_h);
    // The bytes of real samples in a line, without padding. Source and destination strides can
    // differ, so neither would be the right length to copy.
    int const bytes = av_image_get_linesize(format, frame->width, plane);
    for (int line = 0; line < lines; ++line) {
      std::memcpy(frame->data[plane] + static_cast<size_t>(line) * static_cast<size_t>(frame->linesize[plane]),
                  picture.GetChannel(static_cast<uint64_t>(plane)).GetData() +
                      static_cast<size_t>(line) * picture.GetChannelLineSize(static_cast<uint64_t>(plane)),
                  static_cast<size_t>(bytes));
    }
  }
  return frame;
}

// Compares samples of one byte against a peak of 255, so both frames need 8-bit planes. Frames of
// different size score 0, the worst value, instead of being compared in part.
double PlanePsnr(AVFrame const* decoded, AVFrame const* reference, int plane) {
  AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(reference->format));
  int const width = plane == 0 ? reference->width : AV_CEIL_RSHIFT(reference->width, descriptor->log2_chroma_w);
  int const height = plane == 0 ? reference->height : AV_CEIL_RSHIFT(reference->height, descriptor->log2_chroma_h);
  if (decoded->width != reference->width || decoded->height != reference->height) {
    return 0;
  }
  double error = 0;
  for (int y = 0; y < height; ++y) {
    uint8_t const* a = decoded->data[plane] + static_cast<ptrdiff_t>(y) * decoded->linesize[plane];
    uint8_t const* b = reference->data[plane] + static_cast<ptrdiff_t>(y) * reference->linesize[plane];
    for (int x = 0; x < width; ++x) {
      double const d = static_cast<double>(a[x]) - static_cast<double>(b[x]);
      error += d * d;
    }
  }
  double const mse = error / (static_cast<double>(width) * height);
  // Identical planes would divide by zero, so they get a fixed 99. A difference of 1 in every
  // sample gives an error of 1 and about 48.1 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double PlanePsnr(AVFrame const* decoded, Oru::Picture const& source, int plane) {
  Ffmpeg::FramePtr const reference = PictureToFrame(source);
  return PlanePsnr(decoded, reference.get(), plane);
}

// Drops lines that start with "[" and contain "]", the form of FFmpeg's own messages with their
// context in brackets. Empty lines and lines with an unclosed bracket are kept.
std::vector<std::string> OwnLines(Tz::CLogCapture const& capture) {
  std::vector<std::string> lines;
  for (std::string const& line : capture.Lines()) {
    if (line.empty() || line[0] != '[' || line.find(']') == std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

bool IsDropLine(std::string const& line, std::string const& className) {
  std::string const prefix = "PutPicture()";
  std::string const suffix = ": " + className + ":: dropping picture";
  // The "<=" demands at least one character between prefix and suffix, so a line without a number
  // is refused. It also keeps the subtraction in the next comparison from wrapping on short lines.
  if (line.size() <= prefix.size() + suffix.size() || line.compare(0, prefix.size(), prefix) != 0 ||
      line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  // What is left between the two must be digits alone: for class X, "PutPicture()12: X:: dropping
  // picture" leaves "12" and matches.
  std::string const number = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  return number.find_first_not_of("0123456789") == std::string::npos;
}

// Averages plane 0 as 8-bit samples and steps by the line size, so padding does not count. The
// frame must not be empty, as its area is the divisor.
double MeanLuma(AVFrame const* frame) {
  double sum = 0;
  for (int y = 0; y < frame->height; ++y) {
    uint8_t const* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
    for (int x = 0; x < frame->width; ++x) {
      sum += row[x];
    }
  }
  return sum / (static_cast<double>(frame->width) * frame->height);
}

} // namespace EncoderTest
