/*
 * Turns the argument strings into the fields of one options object. A single pass walks the list;
 * an option that takes a value pulls the next string through a shared helper, and numbers also go
 * through a range-checked conversion. Rules that span several options are checked after the pass,
 * so options may come in any order. The first error ends parsing, and fields set before it keep
 * their new values.
 */
#include "tools/HostOptions.h"

#include <cstdlib>

namespace OruHost {

namespace {

// Takes the text only if strtod consumes all of it and the result lies within both bounds, which
// are included. On failure value is left untouched, so the caller's default survives.
bool ParseNumber(std::string const& text, double minimum, double maximum, double& value) {
  char* end = nullptr;
  double const parsed = std::strtod(text.c_str(), &end);
  // Writing the range test as a negated "inside" also turns down NaN, which fails every
  // comparison. The empty text needs its own test, since strtod then stops at the terminator as if
  // all were read.
  if (text.empty() || end == nullptr || *end != '\0' || !(parsed >= minimum && parsed <= maximum)) {
    return false;
  }
  value = parsed;
  return true;
}

} // namespace

char const* HostOptions::Usage() {
  return "usage: oru-host [--help] [--input URL] [--output FILE.flv | --rtmp URL | --serve] [--loop] [--channels N]\n"
         "                [--captions FILE] [--no-subtitles] [--sheet FILE.jpg] [--sheet-every SECONDS] [--log "
         "FILE|-]\n"
         "                [--duration SECONDS] [--threads N] [--progress | --no-progress] [--discard]\n"
         "                [--plugin PATH] [--rtsp-udp] [--hls-profile URL] [--hls-key HEX]\n"
         "                [--open-timeout SECONDS] [--connect-timeout SECONDS] [--no-list]\n";
}

bool HostOptions::Parse(std::vector<std::string> const& arguments, std::string& error) {
  bool inputGiven = false;
  bool captionsGiven = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    // Stays bound to the option itself while the helpers below advance i, so their messages name
    // the option and not its value.
    std::string const& name = arguments[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= arguments.size()) {
        error = name + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like, which lets "--log -" work and leaves
      // "--duration -5" to the range check.
      out = arguments[++i];
      return true;
    };
    auto number = [&](double minimum, double maximum, double& out) {
      std::string text;
      if (!value(text)) {
        return false;
      }
      if (!ParseNumber(text, minimum, maximum, out)) {
        error = name + " takes a number from " + std::to_string(minimum) + " to " + std::to_string(maximum) +
                ", not \"" + text + "\"";
        return false;
      }
      return true;
    };
    double parsed = 0;
    if (name == "--input" || name == "--sample") {
      if (!value(input)) {
        return false;
      }
      inputGiven = true;
    } else if (name == "--plugin") {
      if (!value(plugin)) {
        return false;
      }
    } else if (name == "--captions") {
      if (!value(captions)) {
        return false;
      }
      captionsGiven = true;
    } else if (name == "--output") {
      if (!value(output)) {
        return false;
      }
    } else if (name == "--rtmp") {
      if (!value(rtmp)) {
        return false;
      }
    } else if (name == "--log") {
      if (!value(log)) {
        return false;
      }
    } else if (name == "--sheet") {
      if (!value(sheet)) {
        return false;
      }
    } else if (name == "--help" || name == "-h") {
      // Does not end the pass: a wrong argument after it still makes the parse fail.
      help = true;
    } else if (name == "--serve") {
      serve = true;
    } else if (name == "--loop") {
      loop = true;
    } else if (name == "--no-subtitles") {
      subtitles = false;
    } else if (name == "--hls-profile") {
      if (!value(hlsProfile)) {
        return false;
      }
    } else if (name == "--hls-key") {
      if (!value(hlsKey)) {
        return false;
      }
    } else if (name == "--rtsp-udp") {
      rtspUdp = true;
    } else if (name == "--discard") {
      discard = true;
    } else if (name == "--no-list") {
      list = false;
    } else if (name == "--progress") {
      progress = 1;
    } else if (name == "--no-progress") {
      progress = 0;
    } else if (name == "--channels") {
      if (!number(1, 64, parsed)) {
        return false;
      }
      // The range check comes first because converting a double that does not fit into unsigned is
      // undefined. Fractions are cut off: 2.9 gives 2.
      channels = static_cast<unsigned>(parsed);
    } else if (name == "--threads") {
      if (!number(0, 64, parsed)) {
        return false;
      }
      threads = static_cast<unsigned>(parsed);
    } else if (name == "--sheet-every") {
      if (!number(0.04, 3600, sheetEvery)) {
        return false;
      }
    } else if (name == "--duration") {
      if (!number(0, 1e6, duration)) {
        return false;
      }
    } else if (name == "--open-timeout") {
      if (!number(0.1, 3600, openTimeout)) {
        return false;
      }
    } else if (name == "--connect-timeout") {
      if (!number(0.1, 3600, connectTimeout)) {
        return false;
      }
    } else {
      error = "unknown argument \"" + name + "\"";
      return false;
    }
  }
  // Counts the chosen destinations: --serve with --discard gives 1 + 0 + 1 = 2 and is refused,
  // while none at all is accepted.
  if ((serve ? 1 : 0) + (rtmp.empty() ? 0 : 1) + (discard ? 1 : 0) > 1) {
    error = "--serve, --rtmp and --discard exclude each other";
    return false;
  }
  // Captions come with the built-in sample only, unless given.
  if (inputGiven && !captionsGiven) {
    captions.clear();
  }
  return true;
}

} // namespace OruHost
