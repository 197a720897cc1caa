#include "tools/AvInterleaver.h"

#include <algorithm>
#include <cstdlib>

namespace OruHost {

int64_t AvInterleaver::VideoTime(Oru::VideoAccessUnit const& unit) {
  Oru::Pcr const& time = unit.GetDts().IsValid() ? unit.GetDts() : unit.GetPts();
  return time.IsValid() ? time.GetBase() : 0;
}

int64_t AvInterleaver::AudioTime(Oru::AudioAccessUnit const& unit) {
  return unit.GetPts().IsValid() ? unit.GetPts().GetBase() : 0;
}

void AvInterleaver::ExpectAudio(bool expected) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_audioExpected = expected;
}

void AvInterleaver::PutVideo(Oru::VideoAccessUnit const& unit) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_video.push_back(unit);
  if (m_started || TryStart()) {
    SendReady(false);
  }
}

void AvInterleaver::PutAudio(Oru::AudioAccessUnit const& unit) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_audio.push_back(unit);
  if (m_started || TryStart()) {
    SendReady(false);
  }
}

void AvInterleaver::Flush() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_started && !TryStart()) {
    // One stream only: it starts alone.
    m_started = true;
  }
  SendReady(true);
}

uint64_t AvInterleaver::GetTrimmedCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_trimmed;
}

bool AvInterleaver::HasStarted() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_started;
}

bool AvInterleaver::TryStart() {
  if (!m_video.empty() && m_audio.empty() &&
      (!m_audioExpected || VideoTime(m_video.back()) - VideoTime(m_video.front()) > HOLD_TICKS)) {
    m_started = true; // no audio, or none in time: the pictures go alone
    m_lastVideo = m_lastAudio = VideoTime(m_video.front());
    return true;
  }
  if (m_video.empty() || m_audio.empty()) {
    // Audio waits for the first picture; what is far older cannot start with it.
    while (m_video.empty() && m_audio.size() > 1 &&
           AudioTime(m_audio.back()) - AudioTime(m_audio.front()) > START_HOLD_TICKS) {
      m_audio.pop_front();
      ++m_trimmed;
    }
    return false;
  }
  // The first video unit out of the encoder is presented first.
  int64_t const start =
      m_video.front().GetPts().IsValid() ? m_video.front().GetPts().GetBase() : VideoTime(m_video.front());
  // The audio unit nearest to the first picture; one after it may still come.
  while (m_audio.size() > 1 && std::llabs(AudioTime(m_audio[1]) - start) <= std::llabs(AudioTime(m_audio[0]) - start)) {
    m_audio.pop_front();
    ++m_trimmed;
  }
  if (AudioTime(m_audio.front()) < start && m_audio.size() == 1) {
    return false; // the next audio unit may be nearer
  }
  m_started = true;
  m_lastVideo = m_lastAudio = std::min(start, AudioTime(m_audio.front()));
  return true;
}

void AvInterleaver::SendReady(bool all) {
  for (;;) {
    bool const haveVideo = !m_video.empty();
    bool const haveAudio = !m_audio.empty();
    if (!haveVideo && !haveAudio) {
      return;
    }
    bool sendVideo = false;
    if (haveVideo && haveAudio) {
      sendVideo = VideoTime(m_video.front()) <= AudioTime(m_audio.front());
    } else if (all) {
      sendVideo = haveVideo;
    } else if (haveVideo) {
      // Only video: held while less than HOLD_TICKS of it wait, and never
      // sent more than HOLD_TICKS ahead of the audio sent (of the start
      // before any), unless no audio is to come or the audio has stalled
      // for longer than the start waits.
      int64_t const span = VideoTime(m_video.back()) - VideoTime(m_video.front());
      bool const ahead = VideoTime(m_video.front()) > m_lastAudio + HOLD_TICKS;
      if (m_audioExpected && (span <= HOLD_TICKS || ahead) && span <= START_HOLD_TICKS) {
        return;
      }
      sendVideo = true;
    } else {
      int64_t const span = AudioTime(m_audio.back()) - AudioTime(m_audio.front());
      bool const ahead = AudioTime(m_audio.front()) > m_lastVideo + HOLD_TICKS;
      if ((span <= HOLD_TICKS || ahead) && span <= START_HOLD_TICKS) {
        return;
      }
      sendVideo = false;
    }
    if (sendVideo) {
      Oru::VideoAccessUnit const unit = std::move(m_video.front());
      m_video.pop_front();
      m_lastVideo = VideoTime(unit);
      m_sink.SendVideo(unit);
    } else {
      Oru::AudioAccessUnit const unit = std::move(m_audio.front());
      m_audio.pop_front();
      m_lastAudio = AudioTime(unit);
      m_sink.SendAudio(unit);
    }
  }
}

} // namespace OruHost
