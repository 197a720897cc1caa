#pragma once

// Servers the RTSP tests pull from, all on 127.0.0.1 and bounded in time.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace OruTest {

// GStreamer's RTSP server (tests/stream/rtsp_server.py run by Debian's
// python3) serving H.264 and AAC from test sources at /test.
class RtspTestServer {
public:
  struct Options_t {
    int port = 0; // 0: a free one
    int width = 640;
    int height = 360;
    std::string rate = "25/1";
    bool sliced = false; // x264's sliced threads: several slices per picture
    bool audio = true;
    std::string protocols = "all";   // "tcp" or "udp" to allow only one
    bool inBandParameterSets = true; // false: the parameter sets are in the session description only
  };

  explicit RtspTestServer(Options_t const& options);
  ~RtspTestServer();
  RtspTestServer(RtspTestServer const&) = delete;
  RtspTestServer& operator=(RtspTestServer const&) = delete;

  bool IsListening() const { return m_port > 0; }
  int GetPort() const { return m_port; }
  // rtsp://[userInfo@]127.0.0.1:port/path
  std::string GetUrl(std::string const& path = "/test", std::string const& userInfo = "") const;

  // New sessions get pictures of this size and rate; false when the server did not confirm.
  bool SetVideo(int width, int height, std::string const& rate);
  // Freezes the server (SIGSTOP): connections stay open, nothing is answered.
  void Freeze();
  void Thaw();
  // Ends the server and waits for it (at most a few seconds).
  void Kill();

private:
  bool ReadLine(std::string& line, int timeoutMs);

  pid_t m_pid = -1;
  int m_in = -1;  // its standard input
  int m_out = -1; // its standard output
  std::string m_buffer;
  int m_port = 0;
  bool m_frozen = false;
};

// A TCP listener on 127.0.0.1 that accepts every connection and then either
// closes it at once or holds it without ever answering; it records when each
// connection came.
class TcpListener {
public:
  enum Mode_e { CLOSE, HOLD };

  explicit TcpListener(Mode_e mode);
  ~TcpListener();
  TcpListener(TcpListener const&) = delete;
  TcpListener& operator=(TcpListener const&) = delete;

  int GetPort() const { return m_port; }
  std::vector<std::chrono::steady_clock::time_point> GetConnectionTimes() const;
  // Waits until `count` connections came; false after `timeout`.
  bool WaitForConnections(size_t count, std::chrono::milliseconds timeout) const;

private:
  void Accept();

  Mode_e m_mode;
  int m_socket = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_lock;
  std::vector<std::chrono::steady_clock::time_point> m_times;
  std::vector<int> m_held;
  std::thread m_thread;
};

// A port on 127.0.0.1 nobody listens on (connections are refused).
int GetClosedPort();

} // namespace OruTest
