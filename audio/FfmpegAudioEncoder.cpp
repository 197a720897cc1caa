#include "audio/FfmpegAudioEncoder.h"

#include <bit>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include "Oru/AccessUnit.h"
#include "Oru/Pcr.h"
#include "Tz/CDelegate.h"
#include "Tz/CMessageQueue.h"
#include "Tz/CMutex.h"
#include "Tz/MyPrintf.h"
#include "audio/FfmpegDrainTracker.h"
#include "common/FfmpegConvert.h"
#include "common/FfmpegPtr.h"

namespace {

AVSampleFormat PreferredSampleFormat(AVCodec const* encoder) {
  if (encoder == nullptr) {
    return AV_SAMPLE_FMT_NONE;
  }
  Ffmpeg::CodecContextPtr context(avcodec_alloc_context3(encoder));
  if (!context) {
    return AV_SAMPLE_FMT_NONE;
  }
  void const* list = nullptr;
  int count = 0;
  if (avcodec_get_supported_config(context.get(), encoder, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &list, &count) >= 0 &&
      count > 0 && list != nullptr) {
    return static_cast<AVSampleFormat const*>(list)[0];
  }
  return AV_SAMPLE_FMT_NONE;
}

bool SameOptions(AVDictionary const* a, AVDictionary const* b) {
  if (av_dict_count(a) != av_dict_count(b)) {
    return false;
  }
  AVDictionaryEntry const* entry = nullptr;
  while ((entry = av_dict_iterate(a, entry)) != nullptr) {
    AVDictionaryEntry const* other = av_dict_get(b, entry->key, nullptr, AV_DICT_MATCH_CASE);
    if (other == nullptr || std::strcmp(other->value, entry->value) != 0) {
      return false;
    }
  }
  return true;
}

uint64_t NativeMask(AVChannelLayout const& layout) {
  if (layout.order == AV_CHANNEL_ORDER_NATIVE) {
    return layout.u.mask;
  }
  AVChannelLayout fallback{};
  av_channel_layout_default(&fallback, layout.nb_channels);
  return fallback.order == AV_CHANNEL_ORDER_NATIVE ? fallback.u.mask : 0;
}

} // namespace

// Everything the worker touches. The worker's body holds a reference, so
// the state outlives the component when a subscriber destroys the component
// on the worker.
class FfmpegAudioEncoder::Core {
public:
  Core(Oru::AudioCodecInfo_t::Codec_e codec, std::string const& encoderName)
      : m_queue(MAX_QUEUE_SIZE), m_packet(Ffmpeg::MakePacket()), m_encoderName(encoderName) {
    m_outputInfo.codec = codec;
    m_outputInfo.sampleRate = 0;
    m_outputInfo.channelConfig = Oru::AudioCodecInfo_t::CHANNEL_CONFIG_NONE;
    m_outputInfo.bitsPerSample = Oru::AudioCodecInfo_t::BITS_PER_SAMPLE_UNKNOWN;
  }

  ~Core() {
    // Frames still queued belong to nobody else.
    m_queue.Clear([](AVFrame* frame) { av_frame_free(&frame); });
  }

  void Configure(AVDictionary* options);
  // The worker's body.
  bool Encode();

  Tz::CDelegate<void(Oru::AudioAccessUnit const&)> m_subscribers;
  Tz::CMessageQueue<AVFrame*> m_queue;
  FfmpegDrainTracker m_drains;

private:
  void SetAvContext();
  // Sends the end to an encoder that has not had it yet and delivers what
  // it still holds.
  void FlushEncoder();
  // Frames of another format, rate or layout than the open encoder's would
  // be read past their end by the encoder.
  bool Fits(AVFrame const* frame) const;
  void ReceivePackets(uint64_t sampleCount, bool& ended);

  Ffmpeg::CodecContextPtr m_context;
  Tz::CMutex m_optionsLock{"FfmpegAudioEncoder"}; // the options are replaced by the host, read by the worker
  Ffmpeg::DictionaryPtr m_options;                // guarded by m_optionsLock
  Ffmpeg::PacketPtr m_packet;
  Oru::AudioCodecInfo_t m_outputInfo;
  // False when the open encoder no longer matches the options (or has been
  // flushed): the next frame reopens it.
  std::atomic<bool> m_contextValid{false};
  bool m_flushed = true;       // worker only: the open encoder has had its end, or none is open
  bool m_misfitLogged = false; // worker only: once per open encoder
  std::string m_encoderName;
};

void FfmpegAudioEncoder::Core::Configure(AVDictionary* options) {
  Ffmpeg::DictionaryPtr incoming(options);
  {
    Tz::CAutoLock lock(m_optionsLock);
    if (m_options && SameOptions(m_options.get(), incoming.get())) {
      return; // the open encoder keeps running, with the packets it still holds
    }
    m_options = std::move(incoming);
  }
  m_contextValid = false;
}

void FfmpegAudioEncoder::Core::SetAvContext() {
  Ffmpeg::DictionaryPtr options;
  {
    Tz::CAutoLock lock(m_optionsLock);
    AVDictionary* copy = nullptr;
    av_dict_copy(&copy, m_options.get(), 0);
    options.reset(copy);
  }
  m_context.reset();
  m_flushed = true;
  m_misfitLogged = false;

  AVCodec const* encoder = avcodec_find_encoder_by_name(m_encoderName.c_str());
  if (encoder == nullptr) {
    Tz::MyPrintf("FfmpegAudioEncoder:: Codec not found: %s", m_encoderName.c_str());
  }
  m_context.reset(avcodec_alloc_context3(encoder));
  if (!m_context) {
    Tz::MyPrintf("FfmpegAudioEncoder:: Could not allocate codec context");
    return;
  }
  AVCodecContext* context = m_context.get();
  context->sample_fmt = PreferredSampleFormat(encoder);
  AVDictionary* remaining = options.release();
  if (avcodec_open2(context, encoder, &remaining) < 0) {
    Tz::MyPrintf("FfmpegAudioEncoder:: Could not open codec");
  } else {
    m_flushed = false;
  }
  options.reset(remaining);
  if (av_dict_count(remaining) > 0) {
    Tz::MyPrintf("FfmpegAudioEncoder:: Not all pOptions applied");
    AVDictionaryEntry const* entry = nullptr;
    while ((entry = av_dict_iterate(remaining, entry)) != nullptr) {
      Tz::MyPrintf("< %s = %s >", entry->key, entry->value);
    }
  }
  options.reset();

  m_outputInfo.sampleRate = context->sample_rate > 0 ? static_cast<uint32_t>(context->sample_rate) : 0;
  Ffmpeg::CodecParametersPtr parameters(avcodec_parameters_alloc());
  if (parameters && avcodec_parameters_from_context(parameters.get(), context) >= 0) {
    m_outputInfo.channelConfig = GetAudioCodecChannelConfig(parameters.get());
  }
}

void FfmpegAudioEncoder::Core::FlushEncoder() {
  AVCodecContext* context = m_context.get();
  if (m_flushed || context == nullptr) {
    return;
  }
  m_flushed = true;
  bool ended = false;
  if (avcodec_send_frame(context, nullptr) == 0) {
    ReceivePackets(0, ended);
  }
}

bool FfmpegAudioEncoder::Core::Fits(AVFrame const* frame) const {
  AVCodecContext const* context = m_context.get();
  return frame->format == context->sample_fmt && frame->sample_rate == context->sample_rate &&
         av_channel_layout_compare(&frame->ch_layout, &context->ch_layout) == 0;
}

bool FfmpegAudioEncoder::Core::Encode() {
  AVFrame* taken = nullptr;
  if (!m_queue.Get(taken)) {
    return false;
  }
  Ffmpeg::FramePtr frame(taken);
  bool const marker = !frame;
  if (!m_contextValid.exchange(true)) {
    // New options (or a drain has ended the last encoder): the encoder in
    // use, if any, gives up what it still holds before it is replaced.
    FlushEncoder();
    if (marker) {
      // Nothing is buffered any more; the next frame opens the encoder.
      m_contextValid = false;
      m_drains.Pass();
      return true;
    }
    SetAvContext();
  }
  bool ended = false;
  if (AVCodecContext* context = m_context.get(); context != nullptr) {
    if (!marker && avcodec_is_open(context) != 0 && !Fits(frame.get())) {
      if (!m_misfitLogged) {
        m_misfitLogged = true;
        Tz::MyPrintf("FfmpegAudioEncoder:: Frame does not match the encoder's format, dropped");
      }
      return true;
    }
    if (marker) {
      m_flushed = true;
    }
    int const result = avcodec_send_frame(context, frame.get());
    if (result == AVERROR(EAGAIN)) {
      Tz::MyPrintf("FfmpegAudioEncoder::Encode() - avcodec_send_frame result: input not accepted");
    } else if (result != 0 && result != AVERROR_INVALIDDATA && result != AVERROR_EOF) {
      Tz::MyPrintf("FfmpegAudioEncoder::Encode() - avcodec_send_frame result: %d", result);
    }
    ReceivePackets(marker ? 0 : static_cast<uint64_t>(frame->nb_samples), ended);
  }
  if (ended) {
    m_contextValid = false; // flushed: the next frame reopens the encoder
  }
  if (marker) {
    // Also when the flush could not run to its end (an encoder that failed
    // to open): the drain must not wait for an end that never comes.
    m_contextValid = false;
    m_drains.Pass();
  }
  return true;
}

void FfmpegAudioEncoder::Core::ReceivePackets(uint64_t sampleCount, bool& ended) {
  AVCodecContext* context = m_context.get();
  AVPacket* packet = m_packet.get();
  int errors = 0;
  for (;;) {
    if (Tz::CThread::IsCurrentCancelled()) {
      return; // the component went (perhaps in the last call): nothing more is delivered
    }
    int const result = avcodec_receive_packet(context, packet);
    if (result == AVERROR_EOF) {
      ended = true;
      return;
    }
    if (result == AVERROR(EAGAIN)) {
      return;
    }
    if (result < 0) {
      // Skipped; an encoder that keeps failing ends the loop.
      if (++errors >= MAX_RECEIVE_ERRORS) {
        return;
      }
      continue;
    }
    errors = 0;
    Oru::Pcr pts;
    if (packet->pts != AV_NOPTS_VALUE) {
      pts = ConvertAvPtsToPts(av_rescale_q(packet->pts, context->time_base, AVRational{1, 90000}));
    }
    // The unit holds a reference to the packet's buffer (no byte is copied),
    // so subscribers that queue it, as components do, keep valid bytes.
    Oru::AccessUnit const unit(ConvertAvPacketToCBuffer(packet), pts, Oru::Pcr());
    av_packet_unref(packet);
    m_subscribers(Oru::AudioAccessUnit(unit, m_outputInfo, sampleCount));
  }
}

FfmpegAudioEncoder::FfmpegAudioEncoder(Oru::AudioCodecInfo_t::Codec_e codec, std::string const& encoderName)
    : m_encoderName(encoderName), m_core(std::make_shared<Core>(codec, encoderName)),
      m_thread(Tz::CFunctor<bool()>::FromCallable([core = m_core] {
                 bool const again = core->Encode();
                 if (!again) {
                   core->m_drains.Close(); // nobody waits for a worker that has gone
                 }
                 return again;
               }),
               "ORU-FFAudioEnc", Tz::CThread::GetPriority(), Tz::CThread::GetPolicy()) {
  m_thread.Run();
}

FfmpegAudioEncoder::~FfmpegAudioEncoder() {
  // On the worker itself this only marks it: the core, with the frames still
  // queued, goes when the worker has left.
  Stop();
}

void FfmpegAudioEncoder::Stop() { m_thread.Cancel(); }

void FfmpegAudioEncoder::Configure(AVDictionary* options) { m_core->Configure(options); }

void FfmpegAudioEncoder::PutAvFrame(AVFrame* frame) {
  if (frame == nullptr) {
    return; // a null frame is the drain marker; only Drain() queues it
  }
  if (!m_core->m_queue.Put(frame, MAX_ENQUEUE_WAIT_MS)) {
    av_frame_free(&frame);
    // A wait ended by the caller's own cancellation (the resampler's worker
    // stopping with its component) is teardown, not a loss to report.
    if (!Tz::CThread::IsCurrentCancelled()) {
      Tz::MyPrintf("FfmpegAudioEncoder:: Failed to queue packet.");
    }
  }
}

bool FfmpegAudioEncoder::Drain() {
  Core& core = *m_core;
  return core.m_drains.Drain([&core] { return core.m_queue.Put(static_cast<AVFrame*>(nullptr)); });
}

uint64_t FfmpegAudioEncoder::Subscribe(AuFunctor_t const& functor) { return m_core->m_subscribers.Subscribe(functor); }

uint64_t FfmpegAudioEncoder::Unsubscribe(AuFunctor_t const& functor) {
  return m_core->m_subscribers.Unsubscribe(functor);
}

AVSampleFormat FfmpegAudioEncoder::GetSampleFormat() const {
  return PreferredSampleFormat(avcodec_find_encoder_by_name(m_encoderName.c_str()));
}

int FfmpegAudioEncoder::GetFrameSize(AVDictionary const* options) const { return TryOpen(options).frameSize; }

FfmpegAudioEncoder::Trial_t FfmpegAudioEncoder::TryOpen(AVDictionary const* options) const {
  Trial_t trial;
  AVCodec const* encoder = avcodec_find_encoder_by_name(m_encoderName.c_str());
  if (encoder == nullptr) {
    Tz::MyPrintf("FfmpegAudioEncoder:: Codec not found: %s", m_encoderName.c_str());
    return trial;
  }
  Ffmpeg::CodecContextPtr context(avcodec_alloc_context3(encoder));
  if (!context) {
    Tz::MyPrintf("FfmpegAudioEncoder:: Could not allocate codec context");
    return trial;
  }
  AVDictionary* copy = nullptr;
  av_dict_copy(&copy, options, 0);
  context->sample_fmt = PreferredSampleFormat(encoder);
  int const result = avcodec_open2(context.get(), encoder, &copy);
  av_dict_free(&copy);
  if (result < 0) {
    char text[64] = {};
    av_strerror(result, text, sizeof(text));
    Tz::MyPrintf("FfmpegAudioEncoder:: Trial open of %s failed: %s", m_encoderName.c_str(), text);
    return trial;
  }
  trial.frameSize = context->frame_size;
  trial.format = context->sample_fmt;
  trial.sampleRate = context->sample_rate;
  trial.layout = NativeMask(context->ch_layout);
  return trial;
}

uint64_t FfmpegAudioEncoder::GetSupportedLayout(uint64_t layout) const {
  AVCodec const* encoder = avcodec_find_encoder_by_name(m_encoderName.c_str());
  void const* list = nullptr;
  int count = 0;
  if (encoder == nullptr ||
      avcodec_get_supported_config(nullptr, encoder, AV_CODEC_CONFIG_CHANNEL_LAYOUT, 0, &list, &count) < 0 ||
      list == nullptr || count <= 0) {
    return layout;
  }
  auto const* layouts = static_cast<AVChannelLayout const*>(list);
  for (int i = 0; i < count; ++i) {
    if (layouts[i].order == AV_CHANNEL_ORDER_NATIVE && layouts[i].u.mask == layout) {
      return layout;
    }
  }
  int const channels = std::popcount(layout);
  for (int i = 0; i < count; ++i) {
    if (layouts[i].order == AV_CHANNEL_ORDER_NATIVE && layouts[i].nb_channels == channels) {
      return layouts[i].u.mask;
    }
  }
  return layout;
}
