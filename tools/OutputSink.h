#pragma once

// The end of a chain: where the interleaved units go, with what the host
// needs to watch it (connection state, what was handed on, a final flush).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/AvInterleaver.h"
#include "tools/StageCounter.h"

namespace OruHost {

class OutputSink : public AvInterleaver::Sink {
public:
  ~OutputSink() override = default;

  // Starts publishing to `url` (an rtmp:// URL or an FLV file path); false
  // with `error` set when that cannot begin.
  virtual bool Open(std::string const& url, std::string& error) = 0;
  // True once the output is connected (its stream header written).
  virtual bool IsConnected() = 0;
  // Waits at most `timeoutMs` until everything handed on has been written.
  virtual bool Flush(unsigned long timeoutMs) = 0;
  // Called by the host now and then, on one thread.
  virtual void Poll() {}
  // The files written so far (a file output).
  virtual std::vector<std::string> GetFiles() const { return {}; }

  StageCounter const& GetCounter() const { return m_counter; }
  uint64_t GetPictureCount() const { return m_pictures; }
  uint64_t GetSoundCount() const { return m_sounds; }
  uint64_t GetByteCount() const { return m_bytes; }
  // Output time span handed on, in 90 kHz ticks.
  int64_t GetSpanTicks() const;

protected:
  explicit OutputSink(std::string const& name) : m_counter(name) {}
  void Count(Oru::AccessUnit const& unit, bool video);

private:
  StageCounter m_counter;
  std::atomic<uint64_t> m_pictures{0};
  std::atomic<uint64_t> m_sounds{0};
  std::atomic<uint64_t> m_bytes{0};
  std::atomic<int64_t> m_first{INT64_MIN};
  std::atomic<int64_t> m_last{INT64_MIN};
};

// Units counted and let go: the chain without an output.
class DiscardSink : public OutputSink {
public:
  DiscardSink() : OutputSink("(discarded)") {}
  bool Open(std::string const&, std::string&) override { return true; }
  bool IsConnected() override { return true; }
  bool Flush(unsigned long) override { return true; }
  void SendVideo(Oru::VideoAccessUnit const& unit) override;
  void SendAudio(Oru::AudioAccessUnit const& unit) override;
};

// The plug-in's RTMP output; null with `error` naming what is missing when
// the plug-in has none.
std::unique_ptr<OutputSink> MakeRtmpSink(std::string& error);

} // namespace OruHost
