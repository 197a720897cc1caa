#include "audio/FfmpegAudioEncoder.h"

extern "C" {
#include <libavutil/mathematics.h>
}

#include "Oru/AccessUnit.h"
#include "Oru/Pcr.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"

FfmpegAudioEncoder::FfmpegAudioEncoder(Oru::AudioCodecInfo_t::Codec_e codec, std::string const& encoderName)
    : m_packet(Ffmpeg::MakePacket()), m_encoderName(encoderName), m_queue(MAX_QUEUE_SIZE), m_drained(0),
      m_thread(Tz::MakeMemberFunctor<&FfmpegAudioEncoder::Encode>(this), "ORU-FFAudioEnc", Tz::CThread::GetPriority(),
               Tz::CThread::GetPolicy()) {
  m_outputInfo.codec = codec;
  m_outputInfo.sampleRate = 0;
  m_outputInfo.channelConfig = Oru::AudioCodecInfo_t::CHANNEL_CONFIG_NONE;
  m_outputInfo.bitsPerSample = Oru::AudioCodecInfo_t::BITS_PER_SAMPLE_UNKNOWN;
  m_thread.Run();
}

FfmpegAudioEncoder::~FfmpegAudioEncoder() {
  m_thread.Cancel();
  // Frames still queued belong to nobody else.
  m_queue.Clear([](AVFrame* frame) { av_frame_free(&frame); });
  m_context.reset();
  m_options.reset();
  m_packet.reset();
  m_subscribers.Clear();
}

void FfmpegAudioEncoder::Configure(AVDictionary* options) {
  {
    Tz::CAutoLock lock(m_optionsLock);
    m_options.reset(options);
  }
  m_contextValid = false;
}

void FfmpegAudioEncoder::PutAvFrame(AVFrame* frame) {
  if (frame == nullptr) {
    return; // a null frame is the drain marker; only Drain() queues it
  }
  if (!m_queue.Put(frame, MAX_ENQUEUE_WAIT_MS)) {
    av_frame_free(&frame);
    Tz::MyPrintf("FfmpegAudioEncoder:: Failed to queue packet.");
  }
}

bool FfmpegAudioEncoder::Drain() {
  if (!m_queue.Put(static_cast<AVFrame*>(nullptr))) {
    return false;
  }
  return m_drained.Wait();
}

uint64_t FfmpegAudioEncoder::Subscribe(AuFunctor_t const& functor) { return m_subscribers.Subscribe(functor); }

uint64_t FfmpegAudioEncoder::Unsubscribe(AuFunctor_t const& functor) { return m_subscribers.Unsubscribe(functor); }

AVSampleFormat FfmpegAudioEncoder::GetSampleFormat() const {
  AVCodec const* encoder = avcodec_find_encoder_by_name(m_encoderName.c_str());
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

int FfmpegAudioEncoder::GetFrameSize(AVDictionary const* options) const {
  AVCodec const* encoder = avcodec_find_encoder_by_name(m_encoderName.c_str());
  if (encoder == nullptr) {
    Tz::MyPrintf("FfmpegAudioEncoder:: Codec not found: %s", m_encoderName.c_str());
    return 0;
  }
  Ffmpeg::CodecContextPtr context(avcodec_alloc_context3(encoder));
  if (!context) {
    Tz::MyPrintf("FfmpegAudioEncoder:: Could not allocate codec context");
    return 0;
  }
  AVDictionary* copy = nullptr;
  av_dict_copy(&copy, options, 0);
  context->sample_fmt = GetSampleFormat();
  int const result = avcodec_open2(context.get(), encoder, &copy);
  av_dict_free(&copy);
  return result >= 0 ? context->frame_size : 0;
}

void FfmpegAudioEncoder::SetAvContext() {
  Ffmpeg::DictionaryPtr options;
  {
    Tz::CAutoLock lock(m_optionsLock);
    AVDictionary* copy = nullptr;
    av_dict_copy(&copy, m_options.get(), 0);
    options.reset(copy);
  }
  m_context.reset();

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
  context->sample_fmt = GetSampleFormat();
  AVDictionary* remaining = options.release();
  if (avcodec_open2(context, encoder, &remaining) < 0) {
    Tz::MyPrintf("FfmpegAudioEncoder:: Could not open codec");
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

bool FfmpegAudioEncoder::Encode() {
  AVFrame* taken = nullptr;
  if (!m_queue.Get(taken)) {
    return false;
  }
  Ffmpeg::FramePtr frame(taken);
  bool const marker = !frame;
  if (marker && !m_contextValid.load()) {
    // No encoder was opened since the last flush: nothing is buffered.
    m_drained.Signal();
    return true;
  }
  if (!m_contextValid.exchange(true)) {
    SetAvContext();
  }
  bool ended = false;
  if (AVCodecContext* context = m_context.get(); context != nullptr) {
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
    m_drained.Signal();
  }
  return true;
}

void FfmpegAudioEncoder::ReceivePackets(uint64_t sampleCount, bool& ended) {
  AVCodecContext* context = m_context.get();
  AVPacket* packet = m_packet.get();
  int errors = 0;
  for (;;) {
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
