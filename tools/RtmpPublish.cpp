/*
 * Sends a transport-stream file packet by packet to the RTMP output, holding each chunk back until
 * its share of the file's duration has passed. The duration comes from libavformat, while the
 * packets are read straight from the file.
 */
#include "tools/RtmpPublish.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "Oru/Plugin.h"
#include "Oru/RtmpOutput.h"
#include "Oru/TsPacket.h"

namespace OruHost {

namespace {

// Duration of the file in seconds (0 when unknown).
double DurationOf(std::string const& path) {
  AVFormatContext* input = nullptr;
  // On failure no context is left open, so returning here leaks nothing.
  if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) {
    return 0;
  }
  double seconds = 0;
  if (avformat_find_stream_info(input, nullptr) >= 0 && input->duration > 0) {
    seconds = double(input->duration) / AV_TIME_BASE;
  }
  avformat_close_input(&input);
  return seconds;
}

} // namespace

long PublishToRtmp(std::string const& sample, std::string const& url) {
  std::unique_ptr<Oru::RtmpOutput> output = Oru::PluginFactory<Oru::RtmpOutput>::Instance().Create("ffmpeg");
  if (output == nullptr) {
    std::printf("No RTMP output registered\n");
    return -1;
  }
  // Opened at its end so that tellg gives the size; reading starts after the seek back.
  std::ifstream file(sample, std::ios::binary | std::ios::ate);
  long const total = long(file.tellg()) / long(Oru::TsPacket::SIZE);
  file.seekg(0);
  double const seconds = DurationOf(sample);
  output->Configure({url, "", "", ""});
  std::vector<unsigned char> chunk(Oru::TsPacket::SIZE * 70);
  auto const start = std::chrono::steady_clock::now();
  long sent = 0;
  // The last read usually comes up short and fails, yet its bytes still count; the loop ends when
  // a read brings none.
  while (file.read(reinterpret_cast<char*>(chunk.data()), std::streamsize(chunk.size())) || file.gcount() > 0) {
    // The chunk is a whole number of packets, so each read starts on a packet boundary; an
    // incomplete packet at the end is dropped.
    long const count = long(file.gcount()) / long(Oru::TsPacket::SIZE);
    for (long i = 0; i < count; ++i) {
      output->SendPacket(Oru::TsPacket(chunk.data() + i * Oru::TsPacket::SIZE));
    }
    sent += count;
    if (total > 0 && seconds > 0) {
      // Measured from the start, so delays do not add up. With 1000 packets lasting 100 s, the
      // first 70 are followed by a wait until 7 s.
      std::this_thread::sleep_until(start + std::chrono::microseconds(long(seconds * 1e6 * double(sent) / total)));
    }
  }
  bool const flushed = output->Flush(10000);
  // A complete flush counts as connected even if the status has changed by now.
  bool const connected = output->GetStatus() == Oru::RTMP_CONNECTION_STATE_CONNECTED || flushed;
  std::printf("RTMP output: %ld packets sent, %s\n", sent, flushed ? "all written" : "not all written");
  return connected ? sent : -1;
}

} // namespace OruHost
