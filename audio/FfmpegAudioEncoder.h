#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "Oru/AudioAccessUnit.h"
#include "Oru/AudioCodecInfo.h"
#include "Tz/CFunctor.h"
#include "Tz/CThread.h"
#include "Tz/CUncopyable.h"

// The engine of the audio encoders. Frames already in the encoder's sample
// format, layout and rate and cut to its frame size are queued and encoded
// on the "ORU-FFAudioEnc" worker by the FFmpeg encoder named at
// construction; each packet goes to the subscribers as an
// Oru::AudioAccessUnit sharing the packet's buffer (no copy), which a
// subscriber may keep. The encoder is opened lazily with the configured
// options, reopened after each completed drain and after a Configure that
// changes the options; an encoder being replaced is flushed first, so its
// delayed packets are delivered.
class FfmpegAudioEncoder : private Tz::CUncopyable {
public:
  static constexpr uint32_t MAX_QUEUE_SIZE = 150;
  static constexpr long MAX_ENQUEUE_WAIT_MS = 2000;
  // Receive errors in a row after which the worker stops asking for packets.
  static constexpr int MAX_RECEIVE_ERRORS = 8;

  using AuFunctor_t = Tz::CFunctor<void(Oru::AudioAccessUnit const&)>;

  // What a trial open with a set of options gives: the samples per frame and
  // the format, rate and channel layout the frames must have. A frame size of
  // 0 means the encoder cannot be opened with those options.
  struct Trial_t {
    int frameSize = 0;
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;
    int sampleRate = 0;
    uint64_t layout = 0; // native channel mask
  };

  FfmpegAudioEncoder(Oru::AudioCodecInfo_t::Codec_e codec, std::string const& encoderName);
  ~FfmpegAudioEncoder();

  // Takes ownership of the options. Options equal to the current ones keep
  // the open encoder; others reopen it before the next frame.
  void Configure(AVDictionary* options);
  // Takes ownership of the frame; a frame that finds no slot within
  // MAX_ENQUEUE_WAIT_MS is freed and logged (silently when the calling
  // worker is being cancelled).
  void PutAvFrame(AVFrame* frame);
  // Returns once every frame queued before has been encoded, the encoder
  // flushed and every unit delivered; false if the drain could not be queued
  // or the worker ended. Callers on several threads each wait for their own
  // marker.
  bool Drain();

  uint64_t Subscribe(AuFunctor_t const& functor);
  uint64_t Unsubscribe(AuFunctor_t const& functor);

  // The encoder's preferred sample format, AV_SAMPLE_FMT_NONE if it is missing.
  AVSampleFormat GetSampleFormat() const;
  // Samples per frame the encoder takes with these options (a trial open); 0
  // when it cannot be opened.
  int GetFrameSize(AVDictionary const* options) const;
  // The trial open itself; a failure is logged.
  Trial_t TryOpen(AVDictionary const* options) const;
  // The layout the encoder takes for `layout`: `layout` itself when listed
  // (or when the encoder lists none), else a listed layout of as many channels.
  uint64_t GetSupportedLayout(uint64_t layout) const;

  // Stops the worker: no subscriber is called once this returns. Called on
  // the worker itself (a subscriber destroying its component) it returns at
  // once; the worker finishes the call it is in, delivering nothing more,
  // and the encoding state lives until the worker has left.
  void Stop();

private:
  class Core;

  std::string const m_encoderName;
  std::shared_ptr<Core> m_core;
  Tz::CThread m_thread;
};
