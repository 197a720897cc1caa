#pragma once

// Fixtures, feeders and FLV readers for the RTMP output tests.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Oru/AccessUnit.h"
#include "Oru/AudioCodecInfo.h"
#include "Oru/RtmpOutput.h"

namespace OruTest {

// One tag of an FLV file.
struct FlvTag_t {
  uint8_t type = 0; // 8 audio, 9 video, 18 script data
  uint32_t timestamp = 0;
  uint32_t dataSize = 0;
  bool sequenceHeader = false; // AVC or AAC packet type 0
  bool keyFrame = false;
  int32_t compositionTime = 0; // video NAL unit tags
};

// The tags of an FLV file (those complete in the file); empty when it is
// not FLV.
std::vector<FlvTag_t> ReadFlvTags(std::string const& path);
size_t CountSequenceHeaders(std::vector<FlvTag_t> const& tags, uint8_t type);

// 4 s of 320x240 H.264 at 25 frames/s with libx264's B-frames (GOP of one
// second) and AAC-LC stereo 48 kHz, as a transport stream.
std::string AvTsFixture();
// The same programme with a second AAC track, a data stream and a DVB
// subtitle stream added (muxed here: the ffmpeg program cannot make DVB
// subtitles), as a transport stream.
std::string BroadcastTsFixture();

// Pushes a transport-stream file into the output in 188-byte packets, paced
// to last about `seconds`.
void FeedTs(Oru::RtmpOutput& output, std::string const& path, double seconds);

// The video (H.264 byte stream) and first audio (raw AAC, ADTS header
// removed) units of a transport stream, in file order, with 27 MHz times.
struct SourceUnit_t {
  bool video = false;
  Oru::AccessUnit unit;
};
std::vector<SourceUnit_t> LoadUnits(std::string const& tsPath, Oru::AudioCodecInfo_t* audioInfo = nullptr);

// Per-frame MD5 of the first video stream of a file, decoded by the
// project's ffmpeg (hashes only, in output order).
std::vector<std::string> VideoFrameHashes(std::string const& path);
// Decoded audio frames of the first audio stream.
size_t CountAudioFrames(std::string const& path);
// Start time (seconds) of the first stream of `type` ("v" or "a") by ffprobe.
double StreamStartTime(std::string const& path, char const* type);

// Captures FFmpeg's own log at info level (and everything more severe)
// while it exists, formatted as FFmpeg prints it.
class FfmpegLogCapture {
public:
  FfmpegLogCapture();
  ~FfmpegLogCapture();
  FfmpegLogCapture(FfmpegLogCapture const&) = delete;
  FfmpegLogCapture& operator=(FfmpegLogCapture const&) = delete;
  std::vector<std::string> Lines() const;

private:
  int m_previousLevel;
};

} // namespace OruTest
