/*
 * Runs nginx as a child process that takes RTMP publishes on loopback and records them. Starting
 * writes a configuration into the given directory, forks, and polls the port until a connection
 * succeeds, the child ends or time runs out. The process id ties the methods together: it is
 * positive only while there is a child to stop and reap. The port outlives a stop, so URLs handed
 * out earlier still fit after a restart.
 */
#include "tools/NginxServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace OruHost {

namespace {

// Binds with port 0, which makes the kernel choose a free port, and reads the choice back with
// getsockname. Returns 0 on failure.
int FreeLoopbackPort() {
  int const fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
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

bool Accepts(int port) {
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

NginxServer::~NginxServer() { Stop(); }

bool NginxServer::Start(std::string const& directory, std::string& error) {
  if (access(NGINX, X_OK) != 0 || access(RTMP_MODULE, R_OK) != 0) {
    error = std::string("cannot serve: ") + NGINX + " with " + RTMP_MODULE + " is not installed";
    return false;
  }
  m_directory = directory;
  m_recordings = directory + "/recordings";
  // An existing directory makes mkdir fail harmlessly, so the results are not looked at. Parent
  // directories are not created.
  mkdir(m_directory.c_str(), 0755);
  mkdir(m_recordings.c_str(), 0755);
  mkdir((m_directory + "/logs").c_str(), 0755);
  if (m_port == 0) {
    m_port = FreeLoopbackPort(); // a restart keeps its port
  }
  std::string const conf = m_directory + "/nginx.conf";
  {
    std::ofstream file(conf);
    // With no daemon and no master process, nginx stays in the forked child, so the process id
    // kept here is the one that serves and gets the signals.
    file << "load_module " << RTMP_MODULE << ";\n"
         << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << m_directory << "/nginx.pid;\n"
         << "error_log " << m_directory << "/logs/error.log warn;\n"
         << "events { worker_connections 64; }\n"
         << "rtmp {\n  access_log off;\n  server {\n"
         << "    listen 127.0.0.1:" << m_port << ";\n    max_message 16M;\n"
         << "    application live {\n      live on;\n      record all;\n"
         << "      record_path " << m_recordings << ";\n      record_unique on;\n    }\n  }\n}\n";
    if (!file || m_port == 0) {
      error = "cannot serve: cannot write " + conf;
      return false;
    }
  }
  pid_t const pid = fork();
  if (pid < 0) {
    error = "cannot serve: fork failed";
    return false;
  }
  if (pid == 0) {
    std::string const log = m_directory + "/logs/error.log";
    execl(NGINX, NGINX, "-p", m_directory.c_str(), "-c", conf.c_str(), "-e", log.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
    // the host, which exit would run and flush a second time.
    _exit(127);
  }
  m_pid = pid;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(m_port)) {
      return true;
    }
    int status = 0;
    // Without WNOHANG this would block for as long as nginx runs. A match means the child is
    // already reaped, so the id is dropped before Stop could signal it.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      error = "cannot serve: nginx ended at start (see " + m_directory + "/logs/error.log)";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  error = "cannot serve: nginx did not accept connections within 5 s";
  return false;
}

// Asks nginx to end, gives it about 2 s, then kills it. A second call does nothing.
void NginxServer::Stop() {
  // Also keeps -1 away from kill, where it would address every process the host may signal.
  if (m_pid <= 0) {
    return;
  }
  kill(m_pid, SIGTERM);
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int status = 0;
  while (waitpid(m_pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(m_pid, SIGKILL);
      // Blocks until the killed child is reaped, so that no zombie stays behind.
      waitpid(m_pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m_pid = -1;
}

std::string NginxServer::GetUrl(std::string const& key) const {
  return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live/" + key;
}

} // namespace OruHost
