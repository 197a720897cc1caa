/*
 * Gathers what video components deliver, from whatever thread, and reduces pictures and streams to
 * values a test can compare. The collectors and the gate hand out functors that hold a bare
 * pointer to them, so they must outlive the component that calls them. VisibleMd5 hashes what
 * PlaneBytes extracts, and its text can be compared with the entries FfmpegFrameHashes gets
 * through ParseFramemd5. ReadVideoPes cuts a file into packets whose payloads and times can go to
 * MakeUnit.
 */
#include "video/VideoTestSupport.h"

#include <cstdio>
#include <map>
#include <sstream>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
}

#include "Tz/CThread.h"
#include "common/FfmpegConvert.h"
#include "support/Fixture.h"

namespace VideoTest {

Tz::CFunctor<void(Oru::Picture const&)> PictureCollector::Functor() {
  return Tz::CFunctor<void(Oru::Picture const&)>::FromCallable([this](Oru::Picture const& picture) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pictures.push_back(picture);
  });
}

std::vector<Oru::Picture> PictureCollector::Pictures() const {
  std::lock_guard<std::mutex> lock(m_lock);
  // Returned by value: the copy is complete before the lock goes, so a test can walk it while
  // pictures still arrive.
  return m_pictures;
}

size_t PictureCollector::Count() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_pictures.size();
}

void Gate::Pass() {
  // The atomic increment lets exactly one caller see 1, so one thread parks even when several
  // enter together; the others are still counted.
  if (++m_calls > 1) {
    return;
  }
  // Set before the wait, so WaitEntered returns while the thread is still held here.
  m_entered = true;
  while (!m_open && !Tz::CThread::IsCurrentCancelled()) {
    Tz::CThread::Sleep(1);
  }
}

bool Gate::WaitEntered(int timeoutMs) const {
  return WaitFor([this] { return m_entered.load(); }, timeoutMs);
}

Tz::CFunctor<void(Oru::Pcr const&)> DelayRecorder::Functor() {
  return Tz::CFunctor<void(Oru::Pcr const&)>::FromCallable([this](Oru::Pcr const& delay) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bases.push_back(delay.GetBase());
  });
}

std::vector<int64_t> DelayRecorder::Bases() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_bases;
}

Bytes PlaneBytes(Oru::Picture const& picture, int plane) {
  Bytes bytes;
  auto const& info = *picture.GetInfo();
  AVPixelFormat const format = ConvertToAvFramePixelFormat(info.pixelFormat.format);
  AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(format);
  // An unknown format or a plane the format lacks gives no bytes. VisibleMd5 relies on this: a
  // two-plane format adds nothing for plane 2.
  if (descriptor == nullptr || plane >= av_pix_fmt_count_planes(format)) {
    return bytes;
  }
  int const width = static_cast<int>(picture.GetWidth());
  int const height = static_cast<int>(picture.GetHeight());
  int const lineBytes = av_image_get_linesize(format, width, plane);
  // Planes 0 and 3 have full height; chroma rounds up, so 241 lines of 4:2:0 give 121 chroma
  // lines, not 120.
  int const lines = plane == 0 || plane == 3 ? height : AV_CEIL_RSHIFT(height, descriptor->log2_chroma_h);
  Tz::CSlice<unsigned char> const& channel = picture.GetChannel(static_cast<uint64_t>(plane));
  unsigned long const stride = picture.GetChannelLineSize(static_cast<uint64_t>(plane));
  for (int line = 0; line < lines; ++line) {
    // Rows are stride bytes apart but only lineBytes are kept, so padding never reaches the hash.
    unsigned char const* row = channel.GetData() + static_cast<size_t>(line) * stride;
    bytes.insert(bytes.end(), row, row + lineBytes);
  }
  return bytes;
}

std::string VisibleMd5(Oru::Picture const& picture) {
  AVMD5* md5 = av_md5_alloc();
  av_md5_init(md5);
  for (int plane = 0; plane < 3; ++plane) {
    Bytes const bytes = PlaneBytes(picture, plane);
    av_md5_update(md5, bytes.data(), bytes.size());
  }
  uint8_t digest[16];
  av_md5_final(md5, digest);
  av_free(md5);
  char text[33];
  for (int i = 0; i < 16; ++i) {
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in text[32], hence 33 characters.
    std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  }
  return std::string(text, 32);
}

std::vector<std::string> ParseFramemd5(std::string const& text) {
  std::vector<std::string> hashes;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    // The hash is the last comma-separated field: "0, 0, 0, 1, 115200, ab12" gives "ab12".
    size_t const comma = line.rfind(',');
    if (comma != std::string::npos) {
      size_t start = comma + 1;
      while (start < line.size() && line[start] == ' ') {
        ++start;
      }
      hashes.push_back(line.substr(start));
    }
  }
  return hashes;
}

std::vector<std::string> FfmpegFrameHashes(std::string const& path, std::vector<std::string> const& inputOptions,
                                           std::vector<std::string> const& filters) {
  std::vector<std::string> arguments = inputOptions;
  // Input options must stand before -i and filters after it. Passthrough keeps ffmpeg from
  // repeating or dropping frames to even out the rate, which would shift the hashes.
  arguments.insert(arguments.end(), {"-i", path, "-map", "0:v:0", "-fps_mode", "passthrough"});
  arguments.insert(arguments.end(), filters.begin(), filters.end());
  arguments.insert(arguments.end(), {"-f", "framemd5", "pipe:1"});
  std::vector<uint8_t> const output = OruTest::FfmpegOutput(arguments);
  return ParseFramemd5(std::string(output.begin(), output.end()));
}

std::vector<PesPacket_t> ReadVideoPes(std::string const& path) {
  Bytes const file = OruTest::ReadFile(path);
  std::map<int, std::vector<PesPacket_t>> byPid;
  std::map<int, PesPacket_t*> open;
  for (size_t offset = 0; offset + 188 <= file.size(); offset += 188) {
    uint8_t const* packet = file.data() + offset;
    if (packet[0] != 0x47) {
      break;
    }
    bool const start = (packet[1] & 0x40) != 0;
    // The identifier has 13 bits: bytes 0x41 0x00 give a start flag and pid 256.
    int const pid = ((packet[1] & 0x1F) << 8) | packet[2];
    int const control = (packet[3] >> 4) & 3;
    size_t position = 4;
    if ((control & 2) != 0) {
      // Skips the adaptation field, its length byte included: a length of 7 moves the payload from
      // 4 to 12.
      position += 1u + packet[4];
    }
    if ((control & 1) == 0 || position >= 188) {
      continue;
    }
    uint8_t const* payload = packet + position;
    size_t size = 188 - position;
    if (start) {
      // Closed before the new header is checked, so the continuation of a rejected packet is not
      // appended to the previous one.
      open.erase(pid);
      uint8_t const id = size >= 9 ? payload[3] : 0;
      if (size < 9 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1 ||
          !((id >= 0xE0 && id <= 0xEF) || id == 0xBD)) {
        continue;
      }
      PesPacket_t pes;
      size_t const header = 9u + payload[8];
      if ((payload[7] & 0x80) != 0 && size >= 14) {
        uint8_t const* t = payload + 9;
        // The 33 bits lie in groups of 3, 15 and 15, each followed by a marker bit. Bytes 21 00 05
        // BF 21 (hex) give 65536 + 24448 + 16 = 90000, one second.
        pes.pts = (static_cast<int64_t>(t[0] & 0x0E) << 29) | (static_cast<int64_t>(t[1]) << 22) |
                  (static_cast<int64_t>(t[2] & 0xFE) << 14) | (static_cast<int64_t>(t[3]) << 7) | (t[4] >> 1);
      }
      if (header > size) {
        continue;
      }
      byPid[pid].push_back(pes);
      // The pointer stays good until the next push_back for this pid, which replaces it; map nodes
      // do not move when other pids are added.
      open[pid] = &byPid[pid].back();
      payload += header;
      size -= header;
    }
    auto const found = open.find(pid);
    if (found != open.end()) {
      found->second->payload.insert(found->second->payload.end(), payload, payload + size);
    }
  }
  std::vector<PesPacket_t> video;
  for (auto& [pid, packets] : byPid) {
    // The pid with the most packets wins; on a tie the lower one stays, as the map is walked in
    // ascending order.
    if (packets.size() > video.size()) {
      video = std::move(packets);
    }
  }
  return video;
}

Oru::VideoAccessUnit MakeUnit(Bytes const& bytes, Oru::Pcr const& pts, Oru::VideoCodecInfo_t const& info,
                              Oru::VideoAccessUnit::FrameType_e frameType) {
  auto slice = Tz::CSlice<unsigned char>::Allocate(bytes.size());
  std::copy(bytes.begin(), bytes.end(), slice.GetData());
  return Oru::VideoAccessUnit(Oru::AccessUnit(slice, pts, Oru::Pcr()), info, frameType);
}

} // namespace VideoTest
