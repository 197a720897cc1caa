#pragma once

#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "Oru/AudioAccessUnit.h"
#include "Oru/Sound.h"
#include "Tz/CFunctor.h"
#include "Tz/CThread.h"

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
  // Returns when every unit put before this call has been decoded and
  // delivered; callers on several threads each wait for their own marker.
  void Drain();

  uint64_t Subscribe(Tz::CFunctor<void(Oru::Sound const&)> const& functor);
  uint64_t Unsubscribe(Tz::CFunctor<void(Oru::Sound const&)> const& functor);
  uint64_t SubscribeResetDefragmenter(Tz::CFunctor<void(bool)> const& functor);
  uint64_t UnsubscribeResetDefragmenter(Tz::CFunctor<void(bool)> const& functor);

  // Stops the worker: no subscriber is called once this returns. Called on
  // the worker itself (a subscriber destroying its component) it returns at
  // once; the worker finishes the call it is in, delivering nothing more,
  // and the decoding state lives until the worker has left.
  void Stop();

private:
  class Core;

  std::shared_ptr<Core> m_core;
  Tz::CThread m_thread;
};
