#include "audio/FfmpegAudioDecoder.h"

#include <climits>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include "Oru/AudioCodecInfo.h"
#include "Tz/CDelegate.h"
#include "Tz/CMessageQueue.h"
#include "Tz/MyPrintf.h"
#include "audio/FfmpegDrainTracker.h"
#include "common/FfmpegConvert.h"
#include "common/FfmpegPtr.h"

namespace {

bool DecodesToPlanarFloat(AVCodec const* decoder) {
  void const* formats = nullptr;
  int count = 0;
  if (avcodec_get_supported_config(nullptr, decoder, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &formats, &count) < 0 ||
      formats == nullptr) {
    return false; // not declared: decoders of any format
  }
  auto const* list = static_cast<AVSampleFormat const*>(formats);
  for (int i = 0; i < count; ++i) {
    if (list[i] == AV_SAMPLE_FMT_FLTP) {
      return true;
    }
  }
  return false;
}

// Sounds are planar float, so of the decoders for `first`'s codec the first
// one that delivers planar float is taken (FFmpeg lists the fixed-point MP2
// decoder, which delivers 16-bit samples, before the float one).
AVCodec const* PreferPlanarFloat(AVCodec const* first) {
  if (DecodesToPlanarFloat(first)) {
    return first;
  }
  void* position = nullptr;
  while (AVCodec const* candidate = av_codec_iterate(&position)) {
    if (candidate->id == first->id && av_codec_is_decoder(candidate) &&
        (candidate->capabilities & AV_CODEC_CAP_EXPERIMENTAL) == 0 && DecodesToPlanarFloat(candidate)) {
      return candidate;
    }
  }
  return first;
}

} // namespace

// Everything the worker touches. The worker's body holds a reference, so
// the state outlives the component when a subscriber destroys the component
// on the worker.
class FfmpegAudioDecoder::Core {
public:
  explicit Core(AVCodecID codec)
      : m_queue(MAX_QUEUE_SIZE), m_packet(av_packet_alloc()), m_frame(av_frame_alloc()), m_codecId(codec) {}

  // (Re)opens the decoder, with the given parameters or the defaults (null).
  // On failure no decoder is left open.
  bool SetAvContext(AVCodecParameters* parameters);
  // One turn of the worker: takes one unit and decodes it. False only when
  // the worker is being cancelled.
  bool Decode();

  Tz::CMessageQueue<Oru::AudioAccessUnit> m_queue;
  FfmpegDrainTracker m_drains;
  Tz::CDelegate<void(Oru::Sound const&)> m_sounds;
  Tz::CDelegate<void(bool)> m_resetDefragmenter;

private:
  bool ReopenForRawAac(Oru::AudioCodecInfo_t const& info);
  void ReceiveFrames();
  void Deliver(Oru::Sound& sound);
  // Gives a frame without a time the time that follows the last sound's.
  void ExtrapolateTime(AVFrame* frame);

  // Worker-owned FFmpeg state.
  Ffmpeg::PacketPtr m_packet;
  Ffmpeg::FramePtr m_frame;
  Ffmpeg::CodecContextPtr m_context;
  AVCodecID const m_codecId;
  Oru::AudioCodecInfo_t m_currentInfo; // description of the raw-AAC units last opened for
  uint64_t m_outOfRangeFrames = 0;     // worker only
  // Time of the last frame that had one and the samples delivered since (90 kHz base).
  int64_t m_lastPts = AV_NOPTS_VALUE;
  int64_t m_samplesSinceLastPts = 0;
  int m_lastRate = 0;
};

FfmpegAudioDecoder::FfmpegAudioDecoder(AVCodecID codec)
    : m_core(std::make_shared<Core>(codec)),
      m_thread(Tz::CFunctor<bool()>::FromCallable([core = m_core] {
                 bool const again = core->Decode();
                 if (!again) {
                   core->m_drains.Close(); // nobody waits for a worker that has gone
                 }
                 return again;
               }),
               "ORU-FfAudioDec", Tz::CThread::GetPriority(), Tz::CThread::GetPolicy()) {
  m_core->SetAvContext(nullptr);
  m_thread.Run();
}

FfmpegAudioDecoder::~FfmpegAudioDecoder() {
  // The worker stops first. On the worker itself this only marks it: the
  // core, with the units still queued, goes when the worker has left.
  Stop();
}

void FfmpegAudioDecoder::Stop() { m_thread.Cancel(); }

void FfmpegAudioDecoder::PutFrame(Oru::AudioAccessUnit const& unit) {
  if (unit.IsEmpty()) {
    // Nothing to decode; queued, it would pass for a drain marker and let a
    // later Drain() return before its units were delivered.
    return;
  }
  // The queued copy shares the unit's bytes; bytes the unit only borrows (a
  // slice without a holder) are valid just for this call, so they are copied.
  auto& queue = m_core->m_queue;
  bool const queued = unit.GetData().GetHolder() != nullptr ? queue.Put(unit, MAX_ENQUEUE_WAIT_MS)
                                                            : queue.Put(unit.Copy(), MAX_ENQUEUE_WAIT_MS);
  // A wait ended by the caller's own cancellation is teardown, not a loss to report.
  if (!queued && !Tz::CThread::IsCurrentCancelled()) {
    Tz::MyPrintf("FfmpegAudioDecoder:: Failed to queue frame");
  }
}

void FfmpegAudioDecoder::Drain() {
  m_core->m_drains.Drain([this] { return m_core->m_queue.Put(Oru::AudioAccessUnit()); });
}

uint64_t FfmpegAudioDecoder::Subscribe(Tz::CFunctor<void(Oru::Sound const&)> const& functor) {
  return m_core->m_sounds.Subscribe(functor);
}

uint64_t FfmpegAudioDecoder::Unsubscribe(Tz::CFunctor<void(Oru::Sound const&)> const& functor) {
  return m_core->m_sounds.Unsubscribe(functor);
}

uint64_t FfmpegAudioDecoder::SubscribeResetDefragmenter(Tz::CFunctor<void(bool)> const& functor) {
  return m_core->m_resetDefragmenter.Subscribe(functor);
}

uint64_t FfmpegAudioDecoder::UnsubscribeResetDefragmenter(Tz::CFunctor<void(bool)> const& functor) {
  return m_core->m_resetDefragmenter.Unsubscribe(functor);
}

bool FfmpegAudioDecoder::Core::SetAvContext(AVCodecParameters* parameters) {
  m_context.reset();
  AVCodec const* decoder = avcodec_find_decoder(m_codecId);
  if (decoder == nullptr) {
    Tz::MyPrintf("FfmpegAudioDecoder:: Codec not found: %s", avcodec_get_name(m_codecId));
    return false;
  }
  decoder = PreferPlanarFloat(decoder);
  Ffmpeg::CodecContextPtr context(avcodec_alloc_context3(decoder));
  if (!context) {
    Tz::MyPrintf("FfmpegAudioDecoder:: Could not allocate codec context");
    return false;
  }
  if (parameters != nullptr && avcodec_parameters_to_context(context.get(), parameters) < 0) {
    Tz::MyPrintf("FfmpegAudioDecoder:: Could not open codec: %s", decoder->name);
    return false;
  }
  if (avcodec_open2(context.get(), decoder, nullptr) < 0) {
    // A context that failed to open is not kept: FFmpeg would refuse it for good.
    Tz::MyPrintf("FfmpegAudioDecoder:: Could not open codec: %s", decoder->name);
    return false;
  }
  m_context = std::move(context);
  return true;
}

bool FfmpegAudioDecoder::Core::ReopenForRawAac(Oru::AudioCodecInfo_t const& info) {
  Ffmpeg::CodecParametersPtr parameters(avcodec_parameters_alloc());
  if (!parameters) {
    Tz::MyPrintf("FfmpegAudioDecoder:: Could not allocate codec context");
    return false;
  }
  parameters->codec_type = AVMEDIA_TYPE_AUDIO;
  parameters->codec_id = AV_CODEC_ID_AAC;
  av_channel_layout_default(&parameters->ch_layout, static_cast<int>(info.GetChannelCount()));
  // A rate beyond int makes the open fail, as it should.
  parameters->sample_rate = static_cast<int>(info.sampleRate);
  parameters->bits_per_coded_sample = static_cast<int>(info.GetBitsPerSample());
  return SetAvContext(parameters.get());
}

bool FfmpegAudioDecoder::Core::Decode() {
  Oru::AudioAccessUnit unit;
  if (!m_queue.Get(unit)) {
    return false; // cancelled
  }

  Oru::AudioCodecInfo_t const& info = unit.GetCodecInfo();
  if (info.codec == Oru::AudioCodecInfo_t::CODEC_AAC && info != m_currentInfo) {
    if (!ReopenForRawAac(info)) {
      // The unit is dropped, its log line the open failure's; the next raw
      // unit tries again. Drain markers never come here (codec 12), so a
      // drain still returns.
      m_currentInfo = Oru::AudioCodecInfo_t();
      return true;
    }
    m_currentInfo = info;
  }

  Tz::CSlice<unsigned char> const& data = unit.GetData();
  if (data.GetSize() == 0) {
    // Drain marker. The FFmpeg decoder keeps its state, so decoding carries
    // on seamlessly with the next unit.
    m_drains.Pass();
    return true;
  }
  if (!m_context) {
    Tz::MyPrintf("FfmpegAudioDecoder:: No open decoder, unit dropped");
    return true;
  }
  if (data.GetSize() > static_cast<uint64_t>(INT_MAX) ||
      av_new_packet(m_packet.get(), static_cast<int>(data.GetSize())) < 0) {
    Tz::MyPrintf("FfmpegAudioDecoder:: Failed to initialize packet");
    return true;
  }
  std::memcpy(m_packet->data, data.GetData(), data.GetSize());
  m_packet->pts = ConvertPtsToAvPts(unit.GetPts());

  int const sent = avcodec_send_packet(m_context.get(), m_packet.get());
  if (sent == AVERROR(EAGAIN)) {
    Tz::MyPrintf("FfmpegAudioDecoder::Decode() - send_packet result: input not accepted");
  } else if (sent != 0 && sent != AVERROR_INVALIDDATA) {
    Tz::MyPrintf("FfmpegAudioDecoder::Decode() - send_packet result: %d", sent);
  }
  av_packet_unref(m_packet.get());

  ReceiveFrames();
  return true;
}

void FfmpegAudioDecoder::Core::ReceiveFrames() {
  unsigned errors = 0;
  for (;;) {
    int const received = avcodec_receive_frame(m_context.get(), m_frame.get());
    if (received == AVERROR_EOF || received == AVERROR(EAGAIN)) {
      return;
    }
    if (received < 0) {
      av_frame_unref(m_frame.get());
      // An error FFmpeg keeps returning would spin here for ever.
      if (++errors >= MAX_RECEIVE_ERRORS) {
        return;
      }
      continue;
    }
    errors = 0;
    AVFrame* frame = m_frame.get();
    // FFmpeg's MP2 decoder can leave the previous frame's rate on the first
    // frame after a rate change; its context holds the rate of these samples.
    if (m_context->sample_rate > 0 && frame->sample_rate != m_context->sample_rate) {
      frame->sample_rate = m_context->sample_rate;
    }
    ExtrapolateTime(frame);
    // The frame is unreferenced right after: the sound takes its buffers over.
    Oru::Sound sound = ConvertAvFrameToSound(frame, true);
    av_frame_unref(frame);
    if (sound.IsValid() && sound.GetSampleCount() > 0) {
      Deliver(sound);
    }
    if (Tz::CThread::IsCurrentCancelled()) {
      return; // the component went (perhaps in that very call): nothing more is delivered
    }
  }
}

void FfmpegAudioDecoder::Core::ExtrapolateTime(AVFrame* frame) {
  if (frame->sample_rate <= 0 || frame->nb_samples <= 0) {
    return;
  }
  if (frame->pts != AV_NOPTS_VALUE) {
    m_lastPts = frame->pts;
    m_samplesSinceLastPts = 0;
  } else if (m_lastPts != AV_NOPTS_VALUE && frame->sample_rate == m_lastRate) {
    // A unit holding several frames (two ADTS frames, say) gives its time to
    // the first only: the next ones follow it by the samples in between.
    frame->pts = m_lastPts + av_rescale(m_samplesSinceLastPts, 90000, frame->sample_rate);
  } else {
    m_lastPts = AV_NOPTS_VALUE; // nothing to count from
  }
  if (m_lastPts != AV_NOPTS_VALUE) {
    m_samplesSinceLastPts += frame->nb_samples;
  }
  m_lastRate = frame->sample_rate;
}

void FfmpegAudioDecoder::Core::Deliver(Oru::Sound& sound) {
  if (sound.LimitSoundValue()) {
    if (++m_outOfRangeFrames > MAX_OUT_OF_RANGE_FRAMES) {
      m_outOfRangeFrames = 0;
      if (!Tz::CThread::IsCurrentCancelled()) {
        m_resetDefragmenter(true);
      }
    }
  } else {
    m_outOfRangeFrames = 0;
  }
  if (!Tz::CThread::IsCurrentCancelled()) {
    m_sounds(sound);
  }
}
