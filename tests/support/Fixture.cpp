/*
 * Gets media data for tests by running the ffmpeg program as a child process. Fixture() turns its
 * request into a command text, returns the cached file when the record beside it holds the same
 * text, and otherwise has ffmpeg write under a temporary name and renames the result into place.
 * FfmpegOutput() reads ffmpeg's standard output through a pipe into memory instead. Both go
 * through RunProgram(). Separate test processes coordinate through the file system alone, by
 * unique temporary names and renames.
 */
#include "Fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace OruTest {

namespace {

std::vector<std::string> const FFMPEG_COMMON = {"-nostdin", "-hide_banner", "-loglevel", "error"};

// The text serves for comparing and for messages and is never executed, since RunProgram() takes
// the argument vector itself. Quotes keep an empty argument visible: {"a", ""} becomes a ''.
std::string Quote(std::vector<std::string> const& argv) {
  std::string text;
  for (std::string const& arg : argv) {
    if (!text.empty()) {
      text += ' ';
    }
    bool const plain = !arg.empty() && arg.find_first_of(" \t\n'\"\\$;&|<>()*?[]{}") == std::string::npos;
    text += plain ? arg : "'" + arg + "'";
  }
  return text;
}

// A file that cannot be opened reads as empty text. Fixture() relies on this: a missing record
// never equals a command, which is never empty.
std::string ReadText(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A name no other thread or process uses at the same time, in the directory of
// the final file (so rename is atomic) and keeping its extension (ffmpeg picks
// the output format from it).
std::string TemporaryPath(std::string const& directory, std::string const& name) {
  // The process id separates processes and the counter separates threads within one. For the name
  // "a/b.ts" the first result is <directory>/a/.tmp-<pid>-0-b.ts.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path const base(name);
  return directory + "/" + base.parent_path().string() + (base.has_parent_path() ? "/" : "") + ".tmp-" +
         std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" + base.filename().string();
}

bool WriteText(std::string const& path, std::string const& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Buffered data may only reach the disk here, so the stream is closed before its state is
  // tested; a full disk then counts as a failure.
  out.close();
  return static_cast<bool>(out);
}

} // namespace

std::string FfmpegProgram() { return ORU_FFMPEG; }

std::string FixtureDirectory() {
  std::error_code ignored;
  std::filesystem::create_directories(ORU_FIXTURE_DIR, ignored);
  return ORU_FIXTURE_DIR;
}

std::string Fixture(std::string const& name, std::vector<std::string> const& ffmpegArguments) {
  std::string const directory = FixtureDirectory();
  std::string const path = directory + "/" + name;
  // The recorded command sits beside the fixture; it is renamed into place
  // after the fixture, so a matching record always means a complete fixture.
  std::string const recordPath = path + ".cmd";

  std::vector<std::string> argv = {FfmpegProgram()};
  argv.insert(argv.end(), FFMPEG_COMMON.begin(), FFMPEG_COMMON.end());
  argv.push_back("-y");
  argv.insert(argv.end(), ffmpegArguments.begin(), ffmpegArguments.end());
  // The record holds the requested name, not the temporary path, which differs from run to run and
  // would never match again.
  std::string const command = Quote(argv) + " " + name + "\n";

  struct stat info {};
  // Both must hold: a record whose fixture was deleted does not count, nor does a fixture made by
  // another command.
  if (::stat(path.c_str(), &info) == 0 && ReadText(recordPath) == command) {
    return path;
  }

  std::error_code ignored;
  // The name may contain subdirectories, and ffmpeg does not create missing ones for its output.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::string const temporary = TemporaryPath(directory, name);
  std::string const temporaryRecord = temporary + ".cmd";
  argv.push_back(temporary);
  int const status = RunProgram(argv);
  if (status != 0 || ::stat(temporary.c_str(), &info) != 0) {
    std::fprintf(stderr, "OruTest::Fixture(%s): ffmpeg exited with %d: %s\n", name.c_str(), status, command.c_str());
    ::unlink(temporary.c_str());
    return {};
  }
  // A rename replaces an existing file. When several callers make the same fixture at once the
  // last copy stays, and a reader that has already opened an earlier copy keeps reading that one.
  if (!WriteText(temporaryRecord, command) || ::rename(temporary.c_str(), path.c_str()) != 0 ||
      ::rename(temporaryRecord.c_str(), recordPath.c_str()) != 0) {
    std::fprintf(stderr, "OruTest::Fixture(%s): cannot store %s: %s\n", name.c_str(), path.c_str(),
                 std::strerror(errno));
    ::unlink(temporary.c_str());
    ::unlink(temporaryRecord.c_str());
    return {};
  }
  return path;
}

// Standard error is not captured, so ffmpeg's own messages reach the test's output. A run that
// succeeds without writing anything also gives an empty vector.
std::vector<uint8_t> FfmpegOutput(std::vector<std::string> const& arguments) {
  std::vector<std::string> argv = {FfmpegProgram()};
  argv.insert(argv.end(), FFMPEG_COMMON.begin(), FFMPEG_COMMON.end());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string output;
  int const status = RunProgram(argv, &output);
  if (status != 0) {
    std::fprintf(stderr, "OruTest::FfmpegOutput: ffmpeg exited with %d: %s\n", status, Quote(argv).c_str());
    return {};
  }
  return std::vector<uint8_t>(output.begin(), output.end());
}

int RunProgram(std::vector<std::string> const& argv, std::string* output) {
  if (argv.empty()) {
    return -1;
  }
  std::vector<char*> args;
  for (std::string const& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile; a stray copy
  // of the write end would hold back the end of file. The duplicate made on standard output does
  // not inherit the flag.
  if (output != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  }
  pid_t pid = -1;
  int const spawned = argv[0].find('/') == std::string::npos
                          ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                          : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end, or the read loop below would never see the end of file.
  if (output != nullptr) {
    ::close(pipeFds[1]);
  }
  if (spawned != 0) {
    if (output != nullptr) {
      ::close(pipeFds[0]);
    }
    return -1;
  }
  if (output != nullptr) {
    output->clear();
    char buffer[1 << 16];
    // The pipe is drained before waitpid(): a program that fills the pipe blocks until someone
    // reads, so waiting first would hang both sides. An interrupted read is tried again.
    for (;;) {
      ssize_t const got = ::read(pipeFds[0], buffer, sizeof(buffer));
      if (got > 0) {
        output->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(pipeFds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    // This is the shell's convention: SIGKILL, number 9, gives 137.
    return 128 + WTERMSIG(status);
  }
  return -1;
}

std::vector<uint8_t> ReadFile(std::string const& path) {
  std::string const text = ReadText(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<float> AsFloats(std::vector<uint8_t> const& bytes) {
  std::vector<float> samples(bytes.size() / sizeof(float));
  if (!samples.empty()) {
    // Copying avoids reading floats through a pointer that may not be aligned for them. Ten bytes
    // give two samples.
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  }
  return samples;
}

} // namespace OruTest
