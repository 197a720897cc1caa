#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "Oru/AudioAccessUnit.h"
#include "Oru/AudioCodecInfo.h"
#include "Oru/Sound.h"
#include "Tz/CDelegate.h"
#include "Tz/CFunctor.h"
#include "Tz/CMessageQueue.h"
#include "Tz/CSemaphore.h"
#include "Tz/CThread.h"
#include "common/FfmpegPtr.h"

// The engine of every audio decoder component: queues access units, decodes
// them with one FFmpeg audio decoder on its worker "ORU-FfAudioDec", and
// hands each decoded frame as an Oru::Sound to its subscribers (on the
// worker). Samples outside the valid range are limited; when four frames in
// a row needed it, the reset-defragmenter subscribers are asked (with true)
// to resynchronise the access-unit framing upstream.
//
// Raw AAC units (codec value 1) carry their configuration in their codec
// description: a change of description reopens the decoder with the new
// rate and channels. Other codec values never change the decoder.
//
// A unit the worker cannot decode (no decoder open after a failed reopen, a
// packet it cannot allocate) is dropped with a log line; the worker carries
// on with the next one, so a Drain() always returns.
class FfmpegAudioDecoder {
public:
  static constexpr uint32_t MAX_QUEUE_SIZE = 700;
  static constexpr long MAX_ENQUEUE_WAIT_MS = 2000;
  // Receive errors in a row after which the worker stops asking FFmpeg for
  // more frames of the current unit.
  static constexpr unsigned MAX_RECEIVE_ERRORS = 2;
  // Frames in a row whose samples had to be limited before a reset request.
  static constexpr uint64_t MAX_OUT_OF_RANGE_FRAMES = 3;

  // Opens the decoder for `codec` with default parameters and starts the worker.
  explicit FfmpegAudioDecoder(AVCodecID codec);
  ~FfmpegAudioDecoder();
  FfmpegAudioDecoder(FfmpegAudioDecoder const&) = delete;
  FfmpegAudioDecoder& operator=(FfmpegAudioDecoder const&) = delete;

  // Queues a copy of the unit (sharing its bytes, or with a copy of bytes it
  // only borrows), waiting at most MAX_ENQUEUE_WAIT_MS for a free slot; a
  // unit without bytes is ignored.
  void PutFrame(Oru::AudioAccessUnit const& unit);
  // Returns when every unit put before has been decoded and delivered.
  void Drain();

  uint64_t Subscribe(Tz::CFunctor<void(Oru::Sound const&)> const& functor) { return m_sounds.Subscribe(functor); }
  uint64_t Unsubscribe(Tz::CFunctor<void(Oru::Sound const&)> const& functor) { return m_sounds.Unsubscribe(functor); }
  uint64_t SubscribeResetDefragmenter(Tz::CFunctor<void(bool)> const& functor) {
    return m_resetDefragmenter.Subscribe(functor);
  }
  uint64_t UnsubscribeResetDefragmenter(Tz::CFunctor<void(bool)> const& functor) {
    return m_resetDefragmenter.Unsubscribe(functor);
  }

  // (Re)opens the decoder, with the given parameters or the defaults (null).
  // On failure no decoder is left open.
  bool SetAvContext(AVCodecParameters* parameters);
  // One turn of the worker: takes one unit and decodes it. False only when
  // the worker is being cancelled.
  bool Decode();

private:
  bool ReopenForRawAac(Oru::AudioCodecInfo_t const& info);
  void ReceiveFrames();
  void Deliver(Oru::Sound& sound);

  // Worker-owned FFmpeg state.
  Ffmpeg::PacketPtr m_packet;
  Ffmpeg::FramePtr m_frame;
  Ffmpeg::CodecContextPtr m_context;
  AVCodecID const m_codecId;
  Oru::AudioCodecInfo_t m_currentInfo; // description of the raw-AAC units last opened for

  Tz::CMessageQueue<Oru::AudioAccessUnit> m_queue;
  Tz::CThread m_thread;
  Tz::CSemaphore m_drained;
  Tz::CDelegate<void(Oru::Sound const&)> m_sounds;
  Tz::CDelegate<void(bool)> m_resetDefragmenter;
  uint64_t m_outOfRangeFrames = 0; // worker only
};
