#pragma once

// Media fixtures and FFmpeg oracles for the tests.
//
// Fixtures are never committed: a test asks for one by name together with the
// ffmpeg arguments that make it, and the first request (in any test process)
// runs the project's own ffmpeg program to write <build>/fixtures/<name>.
// Later requests with the same arguments reuse the file; a request with other
// arguments (the command was edited) makes it again.

#include <cstdint>
#include <string>
#include <vector>

namespace OruTest {

// Path of the project's ffmpeg program (the one of the FFmpeg build the plug-in links).
std::string FfmpegProgram();

// Directory that holds the cached fixtures (created on demand).
std::string FixtureDirectory();

// Makes <build>/fixtures/<name> once by running
//   ffmpeg -nostdin -hide_banner -loglevel error -y <ffmpegArguments...> <output path>
// and returns the path. The output format follows from the name's extension
// unless the arguments give "-f". Safe when several threads or test processes
// ask at once: each writes to a temporary name in the same directory and
// renames it into place. Returns an empty string (and says why on standard
// error) when ffmpeg fails.
std::string Fixture(std::string const& name, std::vector<std::string> const& ffmpegArguments);

// Runs ffmpeg -nostdin -hide_banner -loglevel error <arguments...> (no shell)
// and returns what it wrote to standard output; give "pipe:1" as the output,
// e.g. {"-i", path, "-f", "f32le", "pipe:1"}. Returns an empty vector (and says
// why on standard error) when ffmpeg fails.
std::vector<uint8_t> FfmpegOutput(std::vector<std::string> const& arguments);

// Runs argv[0] (searched in PATH when it has no '/') with argv, without a
// shell, standard input from /dev/null. When output is given it receives the
// program's standard output. Returns the exit status, 128 + the signal number
// when the program was killed, or -1 when it could not be started.
int RunProgram(std::vector<std::string> const& argv, std::string* output = nullptr);

// The whole content of a file (empty when it cannot be read).
std::vector<uint8_t> ReadFile(std::string const& path);

// Native-endian 32-bit floats from raw bytes (e.g. an "-f f32le" output); a
// trailing partial sample is ignored.
std::vector<float> AsFloats(std::vector<uint8_t> const& bytes);

} // namespace OruTest
