#pragma once

// Media the stream-input tests read, made once with the project's ffmpeg.

#include <string>

#include "support/Fixture.h"

namespace StreamTest {

inline std::vector<std::string> VideoAndTone(int seconds) {
  std::string const d = std::to_string(seconds);
  return {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=" + d,
          "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + d};
}

inline std::vector<std::string> Join(std::vector<std::string> a, std::vector<std::string> const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 3 s transport stream: H.264 with B-frames, AAC in ADTS, MP2, AC-3.
inline std::string TsH264Fixture() {
  return OruTest::Fixture(
      "stream/h264-aac-mp2-ac3.ts",
      Join(VideoAndTone(3),
           {"-map", "0:v", "-map", "1:a", "-map",   "1:a", "-map",   "1:a", "-c:v",   "libx264", "-preset", "veryfast",
            "-bf",  "2",   "-g",   "25",  "-c:a:0", "aac", "-c:a:1", "mp2", "-c:a:2", "ac3",     "-f",      "mpegts"}));
}

// 2 s transport stream: HEVC and AAC in LATM.
inline std::string TsHevcFixture() {
  return OruTest::Fixture(
      "stream/hevc-latm.ts",
      Join(VideoAndTone(2), {"-map", "0:v", "-map", "1:a", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                             "log-level=error", "-c:a", "aac", "-mpegts_flags", "latm", "-f", "mpegts"}));
}

// 2 s Matroska file: MPEG-2 video, AAC with configuration, PCM (outside the table).
inline std::string MkvMpeg2Fixture() {
  return OruTest::Fixture("stream/mpeg2-aac-pcm.mkv",
                          Join(VideoAndTone(2), {"-map", "0:v", "-map", "1:a", "-map", "1:a", "-c:v", "mpeg2video",
                                                 "-c:a:0", "aac", "-c:a:1", "pcm_s16le", "-f", "matroska"}));
}

// 3 s MP4 file: length-prefixed H.264 with B-frames, AAC with configuration.
// The video time base, 1/12288, puts most frame times off the 90 kHz grid.
inline std::string Mp4H264Fixture() {
  return OruTest::Fixture(
      "stream/h264-aac.mp4",
      Join(VideoAndTone(3), {"-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g",
                             "25", "-c:a", "aac", "-video_track_timescale", "12288", "-f", "mp4"}));
}

// 3 s MP4 file with the audio first: H.264 is stream 1.
inline std::string Mp4AudioFirstFixture() {
  return OruTest::Fixture("stream/aac-h264.mp4",
                          Join(VideoAndTone(3), {"-map", "1:a", "-map", "0:v", "-c:v", "libx264", "-preset", "veryfast",
                                                 "-bf", "2", "-g", "25", "-c:a", "aac", "-f", "mp4"}));
}

// 4 s broadcast-like transport stream: interlaced MPEG-2 720x576 (GOP 12,
// two B-frames), AAC in ADTS, MP2.
inline std::string TsBroadcastFixture() {
  return OruTest::Fixture("stream/mpeg2-576i-aac-mp2.ts",
                          {"-f",     "lavfi",      "-i",     "testsrc2=size=720x576:rate=50:duration=4",
                           "-f",     "lavfi",      "-i",     "sine=frequency=440:sample_rate=48000:duration=4",
                           "-map",   "0:v",        "-map",   "1:a",
                           "-map",   "1:a",        "-vf",    "tinterlace=mode=interleave_top,setfield=tff",
                           "-c:v",   "mpeg2video", "-flags", "+ildct+ilme",
                           "-b:v",   "5M",         "-g",     "12",
                           "-bf",    "2",          "-c:a:0", "aac",
                           "-c:a:1", "mp2",        "-f",     "mpegts"});
}

} // namespace StreamTest
