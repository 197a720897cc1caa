/*
 * Runs an RTSP server script as a child process and steers it over two pipes: command lines go to
 * its standard input, reply lines come back from its standard output. The constructor blocks until
 * the child reports its port, and later commands read their answers through the same line buffer,
 * so replies are taken strictly in order. Separately, a listener with its own thread accepts raw
 * TCP connections and logs their times under a mutex for the test thread to read. Its destructor
 * stops and joins that thread before it closes any socket.
 */
#include "RtspTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace OruTest {

namespace {

// Returns the listening socket, which the caller must close, or -1. `port` is written on success
// only, so callers start it at 0.
int ListenOnLoopback(int* port) {
  int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  // Port 0 lets the kernel choose, so the real number is known only from getsockname after the
  // bind.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

} // namespace

// Each early return leaves m_port at 0, which is how IsListening() tells a failed start.
RtspTestServer::RtspTestServer(Options_t const& options) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 actions below create
  // descriptors 0 and 1 without that flag.
  if (pipe2(in, O_CLOEXEC) != 0) {
    return;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::vector<std::string> args = {"/usr/bin/python3", ORU_RTSP_SERVER_SCRIPT,
                                   "--port",           std::to_string(options.port),
                                   "--width",          std::to_string(options.width),
                                   "--height",         std::to_string(options.height),
                                   "--rate",           options.rate,
                                   "--protocols",      options.protocols,
                                   "--lifetime",       "240"};
  if (options.sliced) {
    args.insert(args.end(), {"--sliced", "--threads", "4"});
  }
  if (!options.audio) {
    args.push_back("--no-audio");
  }
  if (!options.inBandParameterSets) {
    args.insert(args.end(), {"--config-interval", "0"});
  }
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  int const spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends; while it held out[1], a dead child would never show as end
  // of file in ReadLine.
  close(in[0]);
  close(out[1]);
  m_in = in[1];
  m_out = out[0];
  if (spawned != 0) {
    m_pid = -1;
    std::fprintf(stderr, "cannot start the RTSP server: %s\n", std::strerror(spawned));
    return;
  }
  std::string line;
  // Other output before the port line is skipped. The 15 s apply to each line, not to the whole
  // start.
  while (ReadLine(line, 15000)) {
    if (line.rfind("PORT ", 0) == 0) {
      m_port = std::stoi(line.substr(5));
      break;
    }
  }
}

RtspTestServer::~RtspTestServer() { Kill(); }

std::string RtspTestServer::GetUrl(std::string const& path, std::string const& userInfo) const {
  return "rtsp://" + (userInfo.empty() ? "" : userInfo + "@") + "127.0.0.1:" + std::to_string(m_port) + path;
}

// Bytes after the newline stay in m_buffer for the next call: "PORT 8554\nOK\n" read in one chunk
// gives "PORT 8554" now and "OK" later without another read. A partial line also survives a
// timeout.
bool RtspTestServer::ReadLine(std::string& line, int timeoutMs) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t const newline = m_buffer.find('\n');
    if (newline != std::string::npos) {
      line = m_buffer.substr(0, newline);
      m_buffer.erase(0, newline + 1);
      return true;
    }
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || m_out < 0) {
      return false;
    }
    pollfd fd{m_out, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left)) <= 0) {
      return false;
    }
    char chunk[256];
    ssize_t const got = read(m_out, chunk, sizeof(chunk));
    if (got <= 0) {
      return false;
    }
    m_buffer.append(chunk, static_cast<size_t>(got));
  }
}

// Sends for example "video 320 240 25/1" and takes the very next line as the answer; anything but
// "OK" within 5 s is a failure.
bool RtspTestServer::SetVideo(int width, int height, std::string const& rate) {
  std::string const command = "video " + std::to_string(width) + " " + std::to_string(height) + " " + rate + "\n";
  if (m_in < 0 || write(m_in, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
    return false;
  }
  std::string line;
  return ReadLine(line, 5000) && line == "OK";
}

void RtspTestServer::Freeze() {
  if (m_pid > 0) {
    kill(m_pid, SIGSTOP);
    m_frozen = true;
  }
}

void RtspTestServer::Thaw() {
  if (m_pid > 0) {
    kill(m_pid, SIGCONT);
    m_frozen = false;
  }
}

// Clears each handle it releases, so the destructor may follow an explicit call. m_port stays, so
// GetUrl() still names the old port.
void RtspTestServer::Kill() {
  if (m_in >= 0) {
    close(m_in); // end of input: the server leaves by itself
    m_in = -1;
  }
  if (m_pid > 0) {
    // A stopped process does not act on SIGTERM until it is continued, but SIGKILL ends it at
    // once.
    if (m_frozen) {
      kill(m_pid, SIGKILL);
    } else {
      kill(m_pid, SIGTERM);
    }
    int status = 0;
    // Polls every 10 ms for at most about 3 s; at i == 200, some 2 s in, SIGKILL replaces the
    // polite request.
    for (int i = 0; i < 300 && waitpid(m_pid, &status, WNOHANG) == 0; ++i) {
      usleep(10000);
      if (i == 200) {
        kill(m_pid, SIGKILL);
      }
    }
    waitpid(m_pid, &status, WNOHANG);
    m_pid = -1;
  }
  if (m_out >= 0) {
    close(m_out);
    m_out = -1;
  }
}

TcpListener::TcpListener(Mode_e mode) : m_mode(mode) {
  m_socket = ListenOnLoopback(&m_port);
  if (m_socket >= 0) {
    m_thread = std::thread([this] { Accept(); });
  }
}

TcpListener::~TcpListener() {
  // Accept() notices the flag within one 50 ms poll. m_held needs no lock once the thread is
  // joined.
  m_stop = true;
  if (m_thread.joinable()) {
    m_thread.join();
  }
  if (m_socket >= 0) {
    close(m_socket);
  }
  for (int fd : m_held) {
    close(fd);
  }
}

void TcpListener::Accept() {
  while (!m_stop) {
    pollfd fd{m_socket, POLLIN, 0};
    if (poll(&fd, 1, 50) <= 0) {
      continue;
    }
    int const connection = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      continue;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Recorded before the close, so a client that has seen its connection end finds it already
    // counted.
    m_times.push_back(std::chrono::steady_clock::now());
    if (m_mode == CLOSE) {
      close(connection);
    } else {
      m_held.push_back(connection);
    }
  }
}

std::vector<std::chrono::steady_clock::time_point> TcpListener::GetConnectionTimes() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_times;
}

bool TcpListener::WaitForConnections(size_t count, std::chrono::milliseconds timeout) const {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (GetConnectionTimes().size() >= count) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look catches a connection that came during the final sleep, and makes a zero timeout
  // a plain check.
  return GetConnectionTimes().size() >= count;
}

int GetClosedPort() {
  int port = 0;
  int const fd = ListenOnLoopback(&port);
  if (fd >= 0) {
    close(fd);
  }
  return port;
}

} // namespace OruTest
