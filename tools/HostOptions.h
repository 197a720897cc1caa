#pragma once

// The sample host's command line.

#include <cstdint>
#include <string>
#include <vector>

namespace OruHost {

struct HostOptions {
  std::string plugin;        // the plug-in to load
  std::string input;         // URL or file of the input
  std::string captions;      // caption packets to carry beside the input's pictures; empty for none
  std::string output;        // FLV file the output writes, when no --rtmp is given
  std::string rtmp;          // rtmp:// URL to publish to
  std::string log;           // the components' log lines; empty: next to the output, "-": standard error
  std::string sheet;         // contact sheet JPEG; empty: next to the output
  bool serve = false;        // publish to an nginx-rtmp server started on loopback
  bool loop = false;         // a file input plays again instead of ending the run
  bool subtitles = true;     // burn the input's subtitles in
  bool rtspUdp = false;      // an rtsp:// input over UDP
  std::string hlsProfile;    // variant of an HLS master playlist; empty: the first
  std::string hlsKey;        // AES-128 key of an encrypted HLS stream
  bool discard = false;      // run the chain without an output
  bool list = true;          // list the registrations first
  bool help = false;         // print the usage and end
  unsigned channels = 1;     // independent chains in the process
  unsigned threads = 4;      // decoding and encoding threads per codec
  double sheetEvery = 2.0;   // seconds between two pictures of the contact sheet
  double duration = 0;       // seconds of input to run for; 0: until the input ends
  double openTimeout = 10;   // seconds an input may take to deliver its streams
  double connectTimeout = 5; // seconds the output may take to connect the first time
  int progress = -1;         // progress line: -1 by terminal, 0 off, 1 on

  // Parses argv; false with a line in `error` on a wrong argument.
  bool Parse(std::vector<std::string> const& arguments, std::string& error);

  static char const* Usage();
};

} // namespace OruHost
