#pragma once

// An HTTP origin for the HLS tests: Debian's nginx started on a loopback
// port with a prefix and configuration of its own (no root rights needed, no
// system file touched), serving a directory the tests fill with HLS made by
// separate ffmpeg runs. Killed and reaped when destroyed.
//
// Served besides plain files:
// - /live/...: answers 503 while the file <root>/live/fail exists;
// - /slow/...: one byte per second (a stalled read);
// - /redirect-file.m3u8: a redirect to a file: URL.
// Every request is logged as "<uri> <Host header>" (AccessLog()).

#include <sys/types.h>

#include <string>
#include <vector>

namespace HlsTest {

class HlsOrigin {
public:
  HlsOrigin();
  ~HlsOrigin();
  HlsOrigin(HlsOrigin const&) = delete;
  HlsOrigin& operator=(HlsOrigin const&) = delete;

  bool IsRunning() const { return m_pid > 0; }
  int GetPort() const { return m_port; }
  // The served directory.
  std::string const& GetRoot() const { return m_root; }
  // "http://127.0.0.1:<port>" + path.
  std::string Url(std::string const& path) const;
  std::vector<std::string> AccessLog() const;

private:
  std::string m_prefix;
  std::string m_root;
  int m_port = 0;
  pid_t m_pid = -1;
};

// The project's ffmpeg run in the background (a live HLS writer); killed
// and reaped when destroyed.
class BackgroundFfmpeg {
public:
  explicit BackgroundFfmpeg(std::vector<std::string> const& arguments);
  ~BackgroundFfmpeg();
  BackgroundFfmpeg(BackgroundFfmpeg const&) = delete;
  BackgroundFfmpeg& operator=(BackgroundFfmpeg const&) = delete;

private:
  pid_t m_pid = -1;
};

// A free TCP port of 127.0.0.1.
int FreePort();
// Runs the project's ffmpeg (-nostdin -hide_banner -loglevel error -y first); true on success.
bool RunFfmpeg(std::vector<std::string> const& arguments);
void WriteText(std::string const& path, std::string const& text);
std::string MakeTemporaryDirectory(std::string const& tag);

} // namespace HlsTest
