#pragma once

// Hands the interleaved units to the plug-in's RTMP output: each encoded
// video unit becomes an Oru::AvcAu over its own copy of the bytes, and the
// codec descriptions go first (video codec 1, then the AAC description of
// the first audio unit). A file output goes through FlvFiles, so that a
// republish starts a new numbered file.

#include <atomic>
#include <memory>
#include <mutex>

#include "Oru/RtmpOutput.h"
#include "tools/FlvFiles.h"
#include "tools/OutputSink.h"

namespace OruHost {

class RtmpSink : public OutputSink {
public:
  explicit RtmpSink(std::unique_ptr<Oru::RtmpOutput> output);
  bool Open(std::string const& url, std::string& error) override;
  bool IsConnected() override;
  bool Flush(unsigned long timeoutMs) override;
  void SendVideo(Oru::VideoAccessUnit const& unit) override;
  void SendAudio(Oru::AudioAccessUnit const& unit) override;
  void Poll() override;
  std::vector<std::string> GetFiles() const override;

private:
  std::unique_ptr<Oru::RtmpOutput> m_output;
  std::atomic<bool> m_videoInfo{false};
  std::atomic<bool> m_audioInfo{false};
  mutable std::mutex m_filesLock;
  std::unique_ptr<FlvFiles> m_files; // a file output
};

} // namespace OruHost
