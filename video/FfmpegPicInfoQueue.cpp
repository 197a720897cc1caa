/*
 * A locked FIFO in which reading and removing are separate steps: Front copies the head and leaves
 * it queued until Pop.
 */
#include "video/FfmpegPicInfoQueue.h"

void FfmpegPicInfoQueue::Push(FfmpegPicInfo const& info) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_entries.push_back(info);
}

bool FfmpegPicInfoQueue::Front(FfmpegPicInfo& info) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_entries.empty()) {
    return false;
  }
  info = m_entries.front();
  return true;
}

void FfmpegPicInfoQueue::Pop() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_entries.empty()) {
    m_entries.pop_front();
  }
}
