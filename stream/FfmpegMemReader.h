#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
}

#include "Oru/MpFifo.h"
#include "Oru/RtmpOutput.h"
#include "Tz/CDelegate.h"
#include "Tz/CFunctor.h"
#include "Tz/CSlice.h"
#include "Tz/CThread.h"
#include "Tz/CUncopyable.h"

// Demultiplexes a byte stream (transport stream or FLV) pushed into memory.
// PutBuffer queues bytes in an 8 MiB FIFO; the worker "ORU-FfmpegMemRead"
// opens the FIFO as an FFmpeg input, probes it, asks the owner to prepare
// its output and hands every packet to the owner. Any failure or the end of
// the data closes the input and starts the cycle again.
class FfmpegMemReader : private Tz::CUncopyable {
public:
  static constexpr uint64_t FIFO_SIZE = 8388608;
  static constexpr int IO_BUFFER_SIZE = 2097152;
  static constexpr int READ_ATTEMPTS = 500;
  static constexpr unsigned long READ_WAIT_MS = 10;
  static constexpr unsigned long FAILURE_PAUSE_MS = 100;

  using PacketFunctor_t = Tz::CFunctor<bool(AVFormatContext const*, AVPacket&, bool&)>;
  using ConnectionStateFunctor_t = Tz::CFunctor<void(Oru::RtmpConnectionState_e)>;
  using OutputContextFunctor_t = Tz::CFunctor<bool(AVFormatContext const*)>;
  using FlvMuxerStateFunctor_t = Tz::CFunctor<void()>;
  using EndOfStreamFunctor_t = Tz::CFunctor<void(AVFormatContext const*)>;

  FfmpegMemReader();
  ~FfmpegMemReader();

  void Start();
  void Stop();
  bool IsRunning() const { return m_running.load(); }

  // Queues the bytes; ignored while stopped. Bytes that do not fit empty
  // the whole FIFO: the function then returns false.
  bool PutBuffer(Tz::CSlice<unsigned char> const& data);

  // Ends the current input cycle as soon as possible (the worker starts a
  // new one).
  void RequestRestart();
  // Once the FIFO is empty, the input sees its end at once instead of
  // waiting for data; the worker then calls the end-of-stream subscribers.
  void RequestEndOfInput();

  uint64_t Subscribe(PacketFunctor_t const& functor) { return m_packetDelegate.Subscribe(functor); }
  uint64_t Unsubscribe(PacketFunctor_t const& functor) { return m_packetDelegate.Unsubscribe(functor); }
  uint64_t SubscribeSetConnectionState(ConnectionStateFunctor_t const& functor) {
    return m_connectionStateDelegate.Subscribe(functor);
  }
  uint64_t UnsubscribeSetConnectionState(ConnectionStateFunctor_t const& functor) {
    return m_connectionStateDelegate.Unsubscribe(functor);
  }
  uint64_t SubscribeInitializeOutputContext(OutputContextFunctor_t const& functor) {
    return m_outputContextDelegate.Subscribe(functor);
  }
  uint64_t UnsubscribeInitialzeOutputContext(OutputContextFunctor_t const& functor) {
    return m_outputContextDelegate.Unsubscribe(functor);
  }
  uint64_t SubscribeInitializeFlvMuxerState(FlvMuxerStateFunctor_t const& functor) {
    return m_flvMuxerStateDelegate.Subscribe(functor);
  }
  uint64_t UnsubscribeInitializeFlvMuxerState(FlvMuxerStateFunctor_t const& functor) {
    return m_flvMuxerStateDelegate.Unsubscribe(functor);
  }
  uint64_t SubscribeEndOfStream(EndOfStreamFunctor_t const& functor) {
    return m_endOfStreamDelegate.Subscribe(functor);
  }
  uint64_t UnsubscribeEndOfStream(EndOfStreamFunctor_t const& functor) {
    return m_endOfStreamDelegate.Unsubscribe(functor);
  }

  Oru::MpFifo& GetReadBufferFifo() { return m_fifo; }

  static int ReadBuffer(void* opaque, unsigned char* buf, int size);

private:
  bool FfmpegMemoryRead();
  void CloseInput();
  // Calls the end-of-stream subscribers when an end of input was asked for
  // and everything queued has been read.
  void FinishEndOfInput();
  static int InterruptCallback(void* opaque);
  bool ShouldStopReading() const { return !m_running.load() || m_restartRequested.load(); }

  std::mutex m_controlLock; // Start, Stop and the destructor
  std::unique_ptr<Tz::CThread> m_worker;
  Oru::MpFifo m_fifo;
  Tz::CDelegate<bool(AVFormatContext const*, AVPacket&, bool&)> m_packetDelegate;
  Tz::CDelegate<void(Oru::RtmpConnectionState_e)> m_connectionStateDelegate;
  Tz::CDelegate<bool(AVFormatContext const*)> m_outputContextDelegate;
  Tz::CDelegate<void()> m_flvMuxerStateDelegate;
  Tz::CDelegate<void(AVFormatContext const*)> m_endOfStreamDelegate;
  AVFormatContext* m_input = nullptr;
  AVIOContext* m_ioContext = nullptr;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_restartRequested{false};
  std::atomic<bool> m_endOfInput{false};
  bool m_inputEnded = false; // worker only: the last read timed out
};
