#include "audio/FfmpegAudioDecoder.h"

#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"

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

FfmpegAudioDecoder::FfmpegAudioDecoder(AVCodecID codec)
    : m_packet(av_packet_alloc()), m_frame(av_frame_alloc()), m_codecId(codec), m_queue(MAX_QUEUE_SIZE),
      m_thread(Tz::MakeMemberFunctor<&FfmpegAudioDecoder::Decode>(this), "ORU-FfAudioDec", Tz::CThread::GetPriority(),
               Tz::CThread::GetPolicy()),
      m_drained(0) {
  SetAvContext(nullptr);
  m_thread.Run();
}

FfmpegAudioDecoder::~FfmpegAudioDecoder() {
  // The worker stops first; then the members go, the queue with any units still in it.
  m_thread.Cancel();
}

void FfmpegAudioDecoder::PutFrame(Oru::AudioAccessUnit const& unit) {
  if (unit.IsEmpty()) {
    // Nothing to decode; queued, it would pass for a drain marker and let a
    // later Drain() return before its units were delivered.
    return;
  }
  // The queued copy shares the unit's bytes; bytes the unit only borrows (a
  // slice without a holder) are valid just for this call, so they are copied.
  bool const queued = unit.GetData().GetHolder() != nullptr ? m_queue.Put(unit, MAX_ENQUEUE_WAIT_MS)
                                                            : m_queue.Put(unit.Copy(), MAX_ENQUEUE_WAIT_MS);
  if (!queued) {
    Tz::MyPrintf("FfmpegAudioDecoder:: Failed to queue frame");
  }
}

void FfmpegAudioDecoder::Drain() {
  if (m_queue.Put(Oru::AudioAccessUnit())) {
    m_drained.Wait();
  }
}

bool FfmpegAudioDecoder::SetAvContext(AVCodecParameters* parameters) {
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

bool FfmpegAudioDecoder::ReopenForRawAac(Oru::AudioCodecInfo_t const& info) {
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

bool FfmpegAudioDecoder::Decode() {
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
    m_drained.Signal();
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

void FfmpegAudioDecoder::ReceiveFrames() {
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
    Oru::Sound sound = ConvertAvFrameToSound(m_frame.get(), true);
    av_frame_unref(m_frame.get());
    if (sound.IsValid() && sound.GetSampleCount() > 0) {
      Deliver(sound);
    }
  }
}

void FfmpegAudioDecoder::Deliver(Oru::Sound& sound) {
  if (sound.LimitSoundValue()) {
    if (++m_outOfRangeFrames > MAX_OUT_OF_RANGE_FRAMES) {
      m_resetDefragmenter(true);
      m_outOfRangeFrames = 0;
    }
  } else {
    m_outOfRangeFrames = 0;
  }
  m_sounds(sound);
}
