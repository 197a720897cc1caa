#pragma once

// What the fuzz targets share: one-time set-up of the plug-in's logging, the
// split of an elementary stream into access units as a host's demultiplexer
// would cut it, and checks that touch every byte the plug-in hands out (so
// that AddressSanitizer sees a buffer that claims more than it has).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "Oru/Picture.h"
#include "Oru/Sound.h"
#include "Tz/CSlice.h"

namespace Fuzz {

using Bytes = std::vector<uint8_t>;

// Once per process: FFmpeg logs errors only, through the plug-in's routing,
// and every line goes to a counting sink instead of standard error (set
// ORU_FUZZ_LOG=1 to see them).
void Initialise();

// Lines the plug-in logged since the last call (its own and FFmpeg's).
struct LogCount_t {
  size_t own = 0;    // lines of the plug-in's classes
  size_t ffmpeg = 0; // FFmpeg's routed lines
};
LogCount_t TakeLogCount();

// Calls `hook` with every line logged from now on (an empty hook: none), on
// the logging thread.
void SetLineHook(std::function<void(std::string const& line)> hook);

// Aborts (a finding) when the plug-in wrote more of its own lines than a bad
// unit may cost: `perUnit` lines for each unit, plus `extra`.
void CheckLogBound(size_t units, size_t perUnit, size_t extra);

// Cuts `size` bytes into units with FFmpeg's parser for `codec`, as a
// demultiplexer would; whatever the parser still holds at the end comes out
// as a last unit. Without a parser the whole input is one unit.
std::vector<Bytes> SplitWithParser(AVCodecID codec, uint8_t const* data, size_t size);

// A slice owning a copy of the bytes.
Tz::CSlice<unsigned char> Slice(uint8_t const* data, size_t size);
inline Tz::CSlice<unsigned char> Slice(Bytes const& bytes) { return Slice(bytes.data(), bytes.size()); }

// Reads every sample of every channel; aborts when the sound claims more
// samples than a channel holds. Returns a value the compiler cannot drop.
float TouchSound(Oru::Sound const& sound);
// Reads every byte of every channel of the picture; aborts when a channel's
// lines do not fit its memory.
unsigned TouchPicture(Oru::Picture const& picture);

// Aborts with a message (libFuzzer reports it as a crash with the input).
[[noreturn]] void Fail(std::string const& message);

} // namespace Fuzz
