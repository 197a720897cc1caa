/*
 * Passes encoded units on to an RTMP output and counts each one after sending it. Open decides
 * between a network address and a file path; for a path, an FlvFiles object supplies the name to
 * write to and is asked to collect finished work from Poll and Flush. That object is shared
 * between callers, so m_filesLock guards it.
 */
#include "tools/RtmpSink.h"

#include <cstring>

#include "Oru/AvcAu.h"
#include "tools/ComponentSource.h"

namespace OruHost {

std::unique_ptr<OutputSink> MakeRtmpSink(std::string& error) {
  std::unique_ptr<Oru::RtmpOutput> output = ComponentSource::Create<Oru::RtmpOutput>(error);
  if (!output) {
    return nullptr;
  }
  return std::make_unique<RtmpSink>(std::move(output));
}

RtmpSink::RtmpSink(std::unique_ptr<Oru::RtmpOutput> output) : OutputSink("RtmpOutput"), m_output(std::move(output)) {}

bool RtmpSink::Open(std::string const& url, std::string&) {
  Oru::RtmpOutputConfig_t config;
  config.url = url;
  // Anything without a scheme is taken as a file path, so the output is configured with the
  // working path instead of `url`.
  if (url.find("://") == std::string::npos) {
    std::lock_guard<std::mutex> lock(m_filesLock);
    m_files = std::make_unique<FlvFiles>(url);
    config.url = m_files->GetWorkingPath();
  }
  m_output->Configure(config);
  return true;
}

bool RtmpSink::IsConnected() { return m_output->GetStatus() == Oru::RTMP_CONNECTION_STATE_CONNECTED; }

bool RtmpSink::Flush(unsigned long timeoutMs) {
  bool const flushed = m_output->Flush(timeoutMs);
  // Taken only after the wait, so Poll and GetFiles are not held up for as long as timeoutMs.
  std::lock_guard<std::mutex> lock(m_filesLock);
  if (m_files) {
    m_files->Collect(); // the last stream, if it began after the last look
  }
  return flushed;
}

void RtmpSink::Poll() {
  if (!IsConnected()) {
    return;
  }
  std::lock_guard<std::mutex> lock(m_filesLock);
  if (m_files) {
    m_files->Collect();
  }
}

std::vector<std::string> RtmpSink::GetFiles() const {
  std::lock_guard<std::mutex> lock(m_filesLock);
  return m_files ? m_files->GetFiles() : std::vector<std::string>();
}

void RtmpSink::SendVideo(Oru::VideoAccessUnit const& unit) {
  // exchange returns the old value, so just the first call sends the description, ahead of its
  // unit.
  if (!m_videoInfo.exchange(true)) {
    Oru::VideoCodecInfo_t info = unit.GetCodecInfo();
    // The units go out as AvcAu, so the codec is set to match, whatever the unit's own description
    // says.
    info.codec = Oru::VideoCodecInfo_t::CODEC_AVC;
    m_output->PutVideoInfo(info);
  }
  Tz::CSlice<unsigned char> bytes = Tz::CSlice<unsigned char>::Allocate(unit.GetSize());
  // An empty unit may have a null data pointer, which memcpy must not be given.
  if (unit.GetSize() > 0) {
    std::memcpy(bytes.GetData(), unit.GetData().GetData(), unit.GetSize());
  }
  Oru::AvcAu const au(bytes, unit.GetPts(), unit.GetDts());
  m_output->SendVideoAu(au);
  Count(unit, true);
}

void RtmpSink::SendAudio(Oru::AudioAccessUnit const& unit) {
  if (!m_audioInfo.exchange(true)) {
    m_output->PutAudioInfo(unit.GetCodecInfo());
  }
  m_output->SendAudioAu(unit);
  Count(unit, false);
}

} // namespace OruHost
