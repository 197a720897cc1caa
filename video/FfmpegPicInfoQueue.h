#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "Oru/PictureInfo.h"

// Description of one JPEG 2000 code stream, queued beside its packet and
// matched to the decoded frame by `index` (the packet's pts).
struct FfmpegPicInfo {
  int64_t index = 0; // running number of the code stream
  int64_t pts = 0;   // presentation time, 90 kHz
  int32_t isField = 0;
  bool isTopField = false;
  Oru::PictureInfo_t picture;
};

// The descriptions of queued code streams, oldest first; every operation
// takes the queue's lock.
class FfmpegPicInfoQueue {
public:
  void Push(FfmpegPicInfo const& info);
  // Copies the oldest entry out; false when there is none.
  bool Front(FfmpegPicInfo& info);
  // Removes the oldest entry (if any).
  void Pop();

private:
  std::mutex m_lock;
  std::deque<FfmpegPicInfo> m_entries;
};
