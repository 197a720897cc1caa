#pragma once

#include <atomic>
#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "Oru/AudioAccessUnit.h"
#include "Oru/AudioCodecInfo.h"
#include "Tz/CDelegate.h"
#include "Tz/CFunctor.h"
#include "Tz/CMessageQueue.h"
#include "Tz/CMutex.h"
#include "Tz/CSemaphore.h"
#include "Tz/CThread.h"
#include "Tz/CUncopyable.h"
#include "common/FfmpegPtr.h"

// The engine of the audio encoders. Frames already in the encoder's sample
// format and cut to its frame size are queued and encoded on the
// "ORU-FFAudioEnc" worker by the FFmpeg encoder named at construction; each
// packet goes to the subscribers as an Oru::AudioAccessUnit sharing the
// packet's buffer (no copy), which a subscriber may keep. The encoder is opened lazily
// with the configured options and reopened after each Configure and each
// completed drain.
class FfmpegAudioEncoder : private Tz::CUncopyable {
public:
  static constexpr uint32_t MAX_QUEUE_SIZE = 150;
  static constexpr long MAX_ENQUEUE_WAIT_MS = 2000;
  // Receive errors in a row after which the worker stops asking for packets.
  static constexpr int MAX_RECEIVE_ERRORS = 8;

  using AuFunctor_t = Tz::CFunctor<void(Oru::AudioAccessUnit const&)>;

  FfmpegAudioEncoder(Oru::AudioCodecInfo_t::Codec_e codec, std::string const& encoderName);
  ~FfmpegAudioEncoder();

  // Takes ownership of the options; the encoder reopens with them before the
  // next frame.
  void Configure(AVDictionary* options);
  // Takes ownership of the frame; a frame that finds no slot within
  // MAX_ENQUEUE_WAIT_MS is freed and logged.
  void PutAvFrame(AVFrame* frame);
  // Returns once every frame queued before has been encoded, the encoder
  // flushed and every unit delivered; false if the drain could not be queued.
  bool Drain();

  uint64_t Subscribe(AuFunctor_t const& functor);
  uint64_t Unsubscribe(AuFunctor_t const& functor);

  // The encoder's preferred sample format, AV_SAMPLE_FMT_NONE if it is missing.
  AVSampleFormat GetSampleFormat() const;
  // Samples per frame the encoder takes with these options (a trial open); 0
  // when it cannot be opened.
  int GetFrameSize(AVDictionary const* options) const;
  void SetAvContext();
  // The worker's body.
  bool Encode();

private:
  void ReceivePackets(uint64_t sampleCount, bool& ended);

  Ffmpeg::CodecContextPtr m_context;
  Tz::CMutex m_optionsLock; // the options are replaced by the host, read by the worker
  Ffmpeg::DictionaryPtr m_options;
  Ffmpeg::PacketPtr m_packet;
  Oru::AudioCodecInfo_t m_outputInfo;
  std::atomic<bool> m_contextValid{false};
  std::string m_encoderName;
  Tz::CDelegate<void(Oru::AudioAccessUnit const&)> m_subscribers;
  Tz::CMessageQueue<AVFrame*> m_queue;
  Tz::CSemaphore m_drained;
  Tz::CThread m_thread;
};
