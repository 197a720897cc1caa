/*
 * Gives the fuzz targets their log accounting, stream splitting and memory checks. Initialise
 * installs an FFmpeg callback and a log sink that share a thread-local flag, so a logged line
 * raises one of two counters and then reaches the hook if one is set. TakeLogCount and
 * CheckLogBound read and reset those counters, so a count runs from one such call to the next.
 * Failed checks end in Fail, which aborts the process.
 */
#include "FuzzSupport.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "Tz/MyPrintf.h"
#include "common/FfmpegLogRouting.h"
#include "common/FfmpegPtr.h"

namespace Fuzz {

namespace {

std::atomic<size_t> g_ownLines{0};
std::atomic<size_t> g_ffmpegLines{0};
// Set while FFmpeg's routed log writes its lines (some have no "[name]").
thread_local bool t_inFfmpegLog = false;

std::mutex g_hookLock;
std::function<void(std::string const&)> g_hook;

// The sink receives just the text of a line, so the flag around the forwarded call tells it which
// counter to raise; being per thread, it does not affect lines that other threads log meanwhile.
void CountingFfmpegLogCallback(void* context, int level, char const* format, va_list arguments) {
  t_inFfmpegLog = true;
  FfmpegLogCallback(context, level, format, arguments);
  t_inFfmpegLog = false;
}

struct ParserDeleter {
  void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};

} // namespace

void Initialise() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(&CountingFfmpegLogCallback); // the plug-in's routing, counted apart
    bool const show = std::getenv("ORU_FUZZ_LOG") != nullptr;
    Tz::SetLogSink([show](std::string const& line) {
      (t_inFfmpegLog ? g_ffmpegLines : g_ownLines).fetch_add(1);
      {
        // The hook runs with this mutex held, so it must not log or call SetLineHook, which would
        // lock it again.
        std::lock_guard<std::mutex> guard(g_hookLock);
        if (g_hook) {
          g_hook(line);
        }
      }
      if (show) {
        std::fprintf(stderr, "%s%s", line.c_str(), (!line.empty() && line.back() == '\n') ? "" : "\n");
      }
    });
  });
}

void SetLineHook(std::function<void(std::string const& line)> hook) {
  std::lock_guard<std::mutex> guard(g_hookLock);
  g_hook = std::move(hook);
}

LogCount_t TakeLogCount() {
  LogCount_t count;
  // Reading and clearing in one step means a line logged at the same moment lands in this count or
  // the next and is not lost.
  count.own = g_ownLines.exchange(0);
  count.ffmpeg = g_ffmpegLines.exchange(0);
  return count;
}

void CheckLogBound(size_t units, size_t perUnit, size_t extra) {
  LogCount_t const count = TakeLogCount();
  // With 3 units, 3 lines per unit and 4 extra, 13 lines pass and 14 fail; FFmpeg's lines are left
  // out.
  if (count.own > units * perUnit + extra) {
    Fail("log flood: " + std::to_string(count.own) + " lines of the plug-in for " + std::to_string(units) +
         " units (run with ORU_FUZZ_LOG=1 to see them)");
  }
}

std::vector<Bytes> SplitWithParser(AVCodecID codec, uint8_t const* data, size_t size) {
  std::vector<Bytes> units;
  std::unique_ptr<AVCodecParserContext, ParserDeleter> parser(av_parser_init(codec));
  Ffmpeg::CodecContextPtr context(avcodec_alloc_context3(nullptr));
  if (!parser || !context) {
    units.emplace_back(data, data + size);
    return units;
  }
  // The parser reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the end.
  Bytes padded(data, data + size);
  padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  uint8_t const* position = padded.data();
  int left = static_cast<int>(size);
  for (int round = 0; round < 1 << 20; ++round) {
    uint8_t* out = nullptr;
    int outSize = 0;
    int const used = av_parser_parse2(parser.get(), context.get(), &out, &outSize, position, left, AV_NOPTS_VALUE,
                                      AV_NOPTS_VALUE, 0);
    // Copied before the next call, as the parser may return a pointer into a buffer of its own
    // that it reuses.
    if (outSize > 0) {
      units.emplace_back(out, out + outSize);
    }
    if (used < 0) {
      break;
    }
    position += used;
    left -= used;
    // A call may take bytes without yielding a unit, or yield one without taking bytes; doing
    // neither means no further progress.
    if (outSize == 0 && used == 0) {
      break; // flushed, or a parser that takes nothing more
    }
    if (left <= 0) {
      // A size of 0 tells the parser that the stream has ended.
      left = 0; // the next calls flush what the parser holds
    }
  }
  return units;
}

Tz::CSlice<unsigned char> Slice(uint8_t const* data, size_t size) {
  auto slice = Tz::CSlice<unsigned char>::Allocate(size);
  if (size > 0) {
    std::memcpy(slice.GetData(), data, size);
  }
  return slice;
}

float TouchSound(Oru::Sound const& sound) {
  float sum = 0;
  for (unsigned channel = 0; channel < sound.GetChannelCount(); ++channel) {
    Tz::CSlice<float> const& samples = sound.GetChannel(channel);
    if (samples.GetSize() < sound.GetSampleCount()) {
      Fail("sound channel holds fewer samples than the sound claims");
    }
    for (uint64_t i = 0; i < sound.GetSampleCount(); ++i) {
      sum += samples.GetData()[i];
    }
  }
  return sum;
}

unsigned TouchPicture(Oru::Picture const& picture) {
  unsigned sum = 0;
  for (uint64_t channel = 0; channel < Oru::Picture::MAX_CHANNELS; ++channel) {
    Tz::CSlice<unsigned char> const& bytes = picture.GetChannel(channel);
    // The cast makes the product 64 bits wide, so a large line size and height do not wrap to a
    // small value that passes the check.
    uint64_t const needed =
        static_cast<uint64_t>(picture.GetChannelLineSize(channel)) * picture.GetChannelHeight(channel);
    if (needed > bytes.GetSize()) {
      Fail("picture channel " + std::to_string(channel) + " has fewer bytes than its lines need");
    }
    for (uint64_t i = 0; i < bytes.GetSize(); ++i) {
      sum += bytes.GetData()[i];
    }
  }
  return sum;
}

void Fail(std::string const& message) {
  std::fprintf(stderr, "fuzz check failed: %s\n", message.c_str());
  std::abort();
}

} // namespace Fuzz
