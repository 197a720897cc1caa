/*
 * Feeds bytes pushed into a FIFO to FFmpeg's demuxer and passes the demuxed packets to
 * subscribers. PutBuffer fills the FIFO on the caller's thread, while the worker runs
 * FfmpegMemoryRead, whose FFmpeg calls pull the bytes back out through ReadBuffer. Other threads
 * steer the worker through atomic flags, which make ReadBuffer and InterruptCallback end a
 * blocking call so that the cycle can close its input and start anew. The FFmpeg contexts belong
 * to the worker while it runs, so Stop touches them only once the worker has gone.
 */
#include "stream/FfmpegMemReader.h"

#include "Tz/MyPrintf.h"
#include "common/FfmpegPtr.h"

FfmpegMemReader::FfmpegMemReader() : m_fifo(FIFO_SIZE) {}

FfmpegMemReader::~FfmpegMemReader() {
  Stop();
  m_packetDelegate.Clear();
  m_connectionStateDelegate.Clear();
  m_outputContextDelegate.Clear();
  m_flvMuxerStateDelegate.Clear();
  m_endOfStreamDelegate.Clear();
}

void FfmpegMemReader::Start() {
  std::lock_guard<std::mutex> guard(m_controlLock);
  if (m_worker != nullptr) {
    return;
  }
  m_restartRequested.store(false);
  m_running.store(true);
  m_worker = std::make_unique<Tz::CThread>(
      Tz::CFunctor<bool()>(
          &Tz::INTERNAL::CMemberFunctorFactory0<FfmpegMemReader, bool>::Wrapper<&FfmpegMemReader::FfmpegMemoryRead>,
          this),
      "ORU-FfmpegMemRead", Tz::CThread::GetPriority(), Tz::CThread::GetPolicy());
  m_worker->Run();
}

void FfmpegMemReader::Stop() {
  std::lock_guard<std::mutex> guard(m_controlLock);
  if (m_worker != nullptr) {
    // Cleared before Cancel: a worker blocked inside FFmpeg leaves only because ReadBuffer and the
    // interrupt callback see this flag.
    m_running.store(false);
    m_worker->Cancel(); // returns once the body has left
    m_worker.reset();
  }
  m_fifo.Reset();
  CloseInput();
}

bool FfmpegMemReader::PutBuffer(Tz::CSlice<unsigned char> const& data) {
  if (!m_running.load() || data.IsEmpty()) {
    return true;
  }
  // A partly stored buffer would leave a hole in the byte stream, so the queued bytes are dropped
  // along with the new ones.
  if (m_fifo.Put(data.GetData(), data.GetSize()) < data.GetSize()) {
    m_fifo.Reset();
    return false;
  }
  return true;
}

void FfmpegMemReader::RequestRestart() { m_restartRequested.store(true); }

void FfmpegMemReader::RequestEndOfInput() { m_endOfInput.store(true); }

int FfmpegMemReader::InterruptCallback(void* opaque) {
  auto const* reader = static_cast<FfmpegMemReader const*>(opaque);
  return reader == nullptr || reader->ShouldStopReading() ? 1 : 0;
}

// Waits for data for up to 500 attempts of 10 ms, about 5 seconds, then reports the end of the
// input. After a stop or restart request the remaining attempts pass without sleeping, so the end
// is reported at once.
int FfmpegMemReader::ReadBuffer(void* opaque, unsigned char* buf, int size) {
  auto* reader = static_cast<FfmpegMemReader*>(opaque);
  if (reader == nullptr || buf == nullptr || size <= 0) {
    return AVERROR_EOF;
  }
  for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
    if (reader->ShouldStopReading()) {
      continue;
    }
    uint64_t const count = reader->m_fifo.Get(buf, static_cast<uint64_t>(size));
    if (count > 0) {
      reader->m_inputEnded = false;
      return static_cast<int>(count);
    }
    if (reader->m_endOfInput.load() || reader->m_inputEnded) {
      return AVERROR_EOF; // the demuxer asks again after an end: answer at once
    }
    Tz::CThread::Sleep(READ_WAIT_MS);
  }
  reader->m_inputEnded = true;
  return AVERROR_EOF;
}

void FfmpegMemReader::CloseInput() {
  if (m_input != nullptr) {
    avformat_close_input(&m_input);
  }
  if (m_ioContext != nullptr) {
    // The buffer is freed through the I/O context because FFmpeg may have replaced the one
    // allocated at the start. Closing a custom-I/O input leaves both to the caller.
    av_freep(&m_ioContext->buffer);
    avio_context_free(&m_ioContext);
  }
}

void FfmpegMemReader::FinishEndOfInput() {
  // With bytes still queued the request stays set, and a later cycle reads them before it reports
  // the end.
  if (m_endOfInput.load() && m_fifo.GetFill() == 0) {
    m_endOfInput.store(false);
    m_endOfStreamDelegate.Invoke(m_input);
  }
}

// One input cycle on the worker. Returning true asks for another cycle, false ends the thread;
// either way the contexts stay open until the next CloseInput here or in Stop.
bool FfmpegMemReader::FfmpegMemoryRead() {
  CloseInput();
  if (!m_running.load()) {
    return false;
  }
  m_restartRequested.store(false);
  m_inputEnded = false;
  // Runs before the first read, so a subscriber can still empty the FIFO and begin a new byte
  // stream.
  m_flvMuxerStateDelegate.Invoke();

  m_input = avformat_alloc_context();
  if (m_input == nullptr) {
    Tz::MyPrintf("Failed to allocate the AVFormat context!");
    return true;
  }
  m_input->interrupt_callback.callback = &FfmpegMemReader::InterruptCallback;
  m_input->interrupt_callback.opaque = this;
  auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_SIZE));
  if (buffer == nullptr) {
    Tz::MyPrintf("Failed to allocate the AVIO context buffer!");
    return true;
  }
  m_ioContext = avio_alloc_context(buffer, IO_BUFFER_SIZE, 0, this, &FfmpegMemReader::ReadBuffer, nullptr, nullptr);
  if (m_ioContext == nullptr) {
    av_free(buffer);
    Tz::MyPrintf("Failed to allocate the AVIO context!");
    return true;
  }
  m_input->pb = m_ioContext;
  m_input->flags |= AVFMT_FLAG_CUSTOM_IO;

  if (avformat_open_input(&m_input, nullptr, nullptr, nullptr) < 0) {
    // avformat_open_input frees the context on failure; the I/O context is ours.
    m_input = nullptr;
    if (m_running.load()) {
      Tz::MyPrintf("Could not open input");
      Tz::CThread::Sleep(FAILURE_PAUSE_MS);
    }
    FinishEndOfInput();
    return true;
  }
  if (avformat_find_stream_info(m_input, nullptr) < 0) {
    if (m_running.load()) {
      Tz::MyPrintf("Could not find stream information");
    }
    FinishEndOfInput();
    return true;
  }
  av_dump_format(m_input, 0, "input_filename", 0);

  if (m_outputContextDelegate.IsEmpty() || !m_outputContextDelegate.Invoke(m_input)) {
    if (m_running.load()) {
      Tz::MyPrintf("Initialize output AVFormatContext failed.");
    }
    m_fifo.Reset();
    FinishEndOfInput();
    return true;
  }

  Ffmpeg::PacketPtr packet = Ffmpeg::MakePacket();
  if (packet == nullptr) {
    return true;
  }
  while (true) {
    int const result = av_read_frame(m_input, packet.get());
    if (result < 0) {
      if (!m_running.load()) {
        return false;
      }
      // These results end the cycle: the end comes from ReadBuffer, the exit code from the
      // interrupt callback. Other errors only skip to the next read.
      if (result == AVERROR_EOF || result == AVERROR_EXIT || m_restartRequested.load()) {
        if (m_endOfInput.load()) {
          FinishEndOfInput();
          return true;
        }
        if (!m_restartRequested.load()) {
          Tz::MyPrintf("Read the frame failed!");
          Tz::MyPrintf("The message queue is empty, maybe the input stream is interrupted.");
        }
        return true;
      }
      Tz::MyPrintf("Read the frame failed!");
      continue;
    }
    bool restart = false;
    bool const sent = !m_packetDelegate.IsEmpty() && m_packetDelegate.Invoke(m_input, *packet, restart);
    // Releases the packet's data whether or not the subscriber took it, so the same packet can be
    // filled again.
    av_packet_unref(packet.get());
    if (!sent) {
      Tz::MyPrintf("Send AVPacket failed!");
      Tz::CThread::Sleep(FAILURE_PAUSE_MS);
      if (restart) {
        Tz::MyPrintf("Restart ffmpeg memory reader!");
        return true;
      }
    }
    if (!m_running.load()) {
      return false;
    }
  }
}
