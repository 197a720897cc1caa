#pragma once

#include <string>
#include <sys/types.h>

namespace OruTest {

// An nginx with the RTMP module, run as one unprivileged-style process with
// its own prefix, configuration, pid file and error log in a temporary
// directory, listening on a free loopback port. Every stream published to
// application "live" is recorded to <directory>/rec/<stream key>.flv (later
// publishes of the same key are appended). Stopped by the destructor.
class NginxRtmpServer {
public:
  NginxRtmpServer();
  ~NginxRtmpServer();
  NginxRtmpServer(NginxRtmpServer const&) = delete;
  NginxRtmpServer& operator=(NginxRtmpServer const&) = delete;

  // True when nginx and its RTMP module are installed.
  static bool IsAvailable();

  // Starts the server (on the same port as before after a Stop) and waits
  // at most 5 s until it accepts connections.
  bool Start();
  // Ends the server (SIGTERM, then SIGKILL after 2 s) and reaps it.
  void Stop();
  bool IsRunning() const { return m_pid > 0; }

  int GetPort() const { return m_port; }
  std::string GetUrl(std::string const& key) const;
  std::string GetRecordingPath(std::string const& key) const;
  std::string const& GetDirectory() const { return m_directory; }

private:
  bool WriteConfiguration() const;

  std::string m_directory;
  int m_port = 0;
  pid_t m_pid = -1;
};

// A free TCP port on 127.0.0.1 (free when asked; not reserved).
int FindFreeLoopbackPort();

} // namespace OruTest
