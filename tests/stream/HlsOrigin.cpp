/*
 * Runs the helper processes of the HLS tests and ties their lifetime to C++ objects. The origin
 * builds a private directory tree, picks a loopback port, writes an nginx configuration that names
 * both, spawns nginx and polls the port until it answers. Background ffmpeg runs share the same
 * spawn and reap pair, while RunFfmpeg waits for its program to end. A pid of -1 means that no
 * child is held, and the destructors rely on that.
 */
#include "stream/HlsOrigin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/Fixture.h"

namespace HlsTest {

namespace {

// A failed exec shows up only as a child that exits with 127, so callers must find out by other
// means, as the origin does by polling its port. A failed fork returns -1, which Reap ignores.
pid_t Spawn(std::vector<std::string> const& argv) {
  pid_t const pid = fork();
  if (pid == 0) {
    // A process group of its own lets Reap kill the child together with anything it started.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives the test, however it ends
    std::vector<char*> args;
    for (std::string const& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    freopen("/dev/null", "r", stdin);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers that fork copied from the test program.
    _exit(127);
  }
  return pid;
}

void Reap(pid_t& pid) {
  // The guard matters because kill() gives 0 and negative pids a wider meaning: kill(-1) would
  // signal every process the user may signal.
  if (pid <= 0) {
    return;
  }
  kill(-pid, SIGKILL);
  // Covers a child killed before it reached setpgid, when the group does not exist yet.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

bool CanConnect(int port) {
  int const fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool const ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

} // namespace

// The port field stays 0, so bind lets the kernel choose and getsockname reads the choice back.
// The socket is closed again, so the port is not held for the caller.
int FreePort() {
  int const fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// mkdtemp replaces the six X in place, hence the writable string. Returns an empty string on
// failure.
std::string MakeTemporaryDirectory(std::string const& tag) {
  std::string pattern = "/tmp/oru-" + tag + "-XXXXXX";
  char* made = mkdtemp(pattern.data());
  return made == nullptr ? std::string() : std::string(made);
}

void WriteText(std::string const& path, std::string const& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool RunFfmpeg(std::vector<std::string> const& arguments) {
  std::vector<std::string> argv{OruTest::FfmpegProgram(), "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return OruTest::RunProgram(argv) == 0;
}

HlsOrigin::HlsOrigin() {
  m_prefix = MakeTemporaryDirectory("hls-origin");
  m_root = m_prefix + "/www";
  mkdir(m_root.c_str(), 0755);
  mkdir((m_root + "/live").c_str(), 0755);
  mkdir((m_root + "/slow").c_str(), 0755);
  mkdir((m_prefix + "/tmp").c_str(), 0755);
  m_port = FreePort();
  std::ostringstream conf;
  // Without daemon and master process, nginx stays the one process that was spawned, so m_pid is
  // the server itself.
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "pid " << m_prefix << "/nginx.pid;\n"
       << "error_log " << m_prefix << "/error.log warn;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n"
       << "  log_format hls '$request_uri $http_host';\n"
       << "  access_log " << m_prefix << "/access.log hls;\n"
       << "  client_body_temp_path " << m_prefix << "/tmp/body;\n"
       << "  proxy_temp_path " << m_prefix << "/tmp/proxy;\n"
       << "  fastcgi_temp_path " << m_prefix << "/tmp/fastcgi;\n"
       << "  uwsgi_temp_path " << m_prefix << "/tmp/uwsgi;\n"
       << "  scgi_temp_path " << m_prefix << "/tmp/scgi;\n"
       << "  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; application/octet-stream key; }\n"
       << "  keepalive_timeout 5;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << m_port << ";\n"
       << "    server_name _;\n"
       << "    root " << m_root << ";\n"
       << "    location /live/ { if (-f " << m_root
       << "/live/fail) { return 503; } add_header Cache-Control no-cache; }\n"
       << "    location /slow/ { sendfile off; limit_rate 1; }\n"
       << "    location = /redirect-file.m3u8 { return 302 file:///etc/passwd; }\n"
       << "  }\n"
       << "}\n";
  WriteText(m_prefix + "/nginx.conf", conf.str());
  m_pid = Spawn({"/usr/sbin/nginx", "-p", m_prefix, "-c", m_prefix + "/nginx.conf", "-e", m_prefix + "/error.log"});
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Tries every 20 ms for at most 5 s. If the port still refuses afterwards, Reap sets m_pid to -1
  // and IsRunning() reports false.
  while (std::chrono::steady_clock::now() < deadline && !CanConnect(m_port)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!CanConnect(m_port)) {
    Reap(m_pid);
  }
}

HlsOrigin::~HlsOrigin() {
  Reap(m_pid);
  // The prefix check keeps the recursive delete to directories named by MakeTemporaryDirectory.
  if (!m_prefix.empty() && m_prefix.rfind("/tmp/oru-", 0) == 0) {
    OruTest::RunProgram({"rm", "-rf", m_prefix});
  }
}

std::string HlsOrigin::Url(std::string const& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

// Reads the file anew on each call. nginx logs a request when it ends, so one still being served
// is not listed yet.
std::vector<std::string> HlsOrigin::AccessLog() const {
  std::vector<std::string> lines;
  std::ifstream in(m_prefix + "/access.log");
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

BackgroundFfmpeg::BackgroundFfmpeg(std::vector<std::string> const& arguments) {
  std::vector<std::string> argv{OruTest::FfmpegProgram(), "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  m_pid = Spawn(argv);
}

BackgroundFfmpeg::~BackgroundFfmpeg() { Reap(m_pid); }

} // namespace HlsTest
