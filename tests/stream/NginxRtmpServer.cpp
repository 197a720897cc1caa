/*
 * Runs a private nginx with the RTMP module that records what tests publish to it. The constructor
 * only makes the directories; Start picks a port, writes the configuration, forks nginx and waits
 * until it accepts a connection. The directory and port outlive Stop, so a restarted server keeps
 * its URLs and recordings until the destructor removes the tree. A positive m_pid means that a
 * child exists which has not been reaped.
 */
#include "NginxRtmpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace OruTest {

namespace {

constexpr char const* NGINX = "/usr/sbin/nginx";
constexpr char const* RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

bool CanConnect(int port) {
  int const fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool const connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

} // namespace

// Binding to port 0 makes the kernel choose a free port. Returns 0 when a socket call fails, which
// Start treats as an error.
int FindFreeLoopbackPort() {
  int const fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool NginxRtmpServer::IsAvailable() { return std::filesystem::exists(NGINX) && std::filesystem::exists(RTMP_MODULE); }

// If mkdtemp fails, m_directory stays empty and Start returns false.
NginxRtmpServer::NginxRtmpServer() {
  std::string pattern = (std::filesystem::temp_directory_path() / "oru-nginx-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) {
    m_directory = pattern;
    std::filesystem::create_directories(m_directory + "/rec");
    std::filesystem::create_directories(m_directory + "/logs");
  }
}

NginxRtmpServer::~NginxRtmpServer() {
  // The server must be gone before its directory is deleted, or it could still write there.
  Stop();
  if (!m_directory.empty()) {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(m_directory, ignored);
  }
}

// With record_unique off, the file name depends on the stream key alone, so GetRecordingPath can
// build it without asking the server. Running without daemon and master process keeps nginx in the
// forked process that m_pid names.
bool NginxRtmpServer::WriteConfiguration() const {
  std::ofstream file(m_directory + "/nginx.conf");
  file << "load_module " << RTMP_MODULE << ";\n"
       << "daemon off;\n"
       << "master_process off;\n"
       << "worker_processes 1;\n"
       << "pid " << m_directory << "/nginx.pid;\n"
       << "error_log " << m_directory << "/error.log info;\n"
       << "events { worker_connections 64; }\n"
       << "rtmp {\n"
       << "  access_log off;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << m_port << ";\n"
       << "    max_message 16M;\n"
       << "    application live {\n"
       << "      live on;\n"
       << "      record all;\n"
       << "      record_path " << m_directory << "/rec;\n"
       << "      record_unique off;\n"
       << "      record_append on;\n"
       << "    }\n"
       << "  }\n"
       << "}\n";
  return static_cast<bool>(file);
}

bool NginxRtmpServer::Start() {
  if (m_pid > 0) {
    return true;
  }
  if (m_directory.empty() || !IsAvailable()) {
    return false;
  }
  // Chosen only once, so URLs handed out before a Stop still fit after the next Start.
  if (m_port == 0) {
    m_port = FindFreeLoopbackPort();
  }
  if (m_port == 0 || !WriteConfiguration()) {
    return false;
  }
  std::string const conf = m_directory + "/nginx.conf";
  std::string const errorLog = m_directory + "/error.log";
  pid_t const pid = fork();
  if (pid < 0) {
    return false;
  }
  if (pid == 0) {
    // The second NGINX is argv[0]. The -e option sends errors to the private log even before the
    // configuration has been read.
    execl(NGINX, NGINX, "-p", m_directory.c_str(), "-c", conf.c_str(), "-e", errorLog.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  m_pid = pid;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (CanConnect(m_port)) {
      return true;
    }
    int status = 0;
    // WNOHANG returns the pid only once the child has ended, so a server that fails early is
    // noticed without waiting the full 5 s. This call also reaps it, hence the reset: Stop must
    // not signal that pid again.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1; // exited (port taken?)
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still alive but not accepting connections, so it is ended rather than left running.
  Stop();
  return false;
}

void NginxRtmpServer::Stop() {
  if (m_pid <= 0) {
    return;
  }
  kill(m_pid, SIGTERM);
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int status = 0;
  // waitpid returns 0 while the child runs. The loop ends when it has been reaped, or after 2 s
  // with a SIGKILL and a blocking wait.
  while (waitpid(m_pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m_pid = -1;
}

std::string NginxRtmpServer::GetUrl(std::string const& key) const {
  return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live/" + key;
}

std::string NginxRtmpServer::GetRecordingPath(std::string const& key) const {
  return m_directory + "/rec/" + key + ".flv";
}

} // namespace OruTest
