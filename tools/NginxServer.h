#pragma once

// An nginx-rtmp server the host starts on loopback for --serve: its own
// prefix, configuration, pid file and logs in a new directory, a free port,
// every publish to application "live" recorded there (a new file per
// publish). Stopped by the destructor.

#include <sys/types.h>

#include <string>

namespace OruHost {

class NginxServer {
public:
  NginxServer() = default;
  ~NginxServer();
  NginxServer(NginxServer const&) = delete;
  NginxServer& operator=(NginxServer const&) = delete;

  // Starts it under `directory` (created when missing) and waits until it
  // accepts connections; false with `error` set. After a Stop it starts
  // again on the same port.
  bool Start(std::string const& directory, std::string& error);
  void Stop();

  std::string GetUrl(std::string const& key) const;
  std::string const& GetRecordingDirectory() const { return m_recordings; }
  bool IsRunning() const { return m_pid > 0; }

  static constexpr char const* NGINX = "/usr/sbin/nginx";
  static constexpr char const* RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

private:
  std::string m_directory;
  std::string m_recordings;
  int m_port = 0;
  pid_t m_pid = -1;
};

} // namespace OruHost
