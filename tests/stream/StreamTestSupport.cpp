/*
 * Supplies the sending and the receiving end for stream-input tests. Senders are ffmpeg child
 * processes, started with prepared argument lists and killed on destruction, or an in-process TCP
 * server that sends fixed bytes and then falls silent or hangs up. On the receiving end a recorder
 * stores maps, units and fragments from callbacks under one mutex and wakes the test waiting on
 * its condition variable. Text helpers turn logs and program maps into values that are easy to
 * compare.
 */
#include "StreamTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "support/Fixture.h"

extern char** environ;

namespace StreamTest {

// The kernel picks the port, and the socket is closed again so that the caller's program can bind
// it. Nothing reserves the number after the return, so it should be used soon.
int FreePort(bool udp) {
  int const fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

FfmpegProcess::FfmpegProcess(std::vector<std::string> const& arguments) {
  std::vector<std::string> argv = {OruTest::FfmpegProgram(), "-nostdin", "-hide_banner", "-loglevel", "quiet"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  // `args` points into the strings of `argv`, which must not change or go away before the spawn.
  for (std::string const& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // posix_spawn does not search PATH, so the program must be given as a path. After a failure the
  // pid is unspecified; -1 makes Kill() do nothing.
  if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    m_pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

FfmpegProcess::~FfmpegProcess() { Kill(); }

// SIGKILL cannot be caught or ignored, so the blocking waitpid ends soon and leaves no zombie. A
// repeated call has no effect.
void FfmpegProcess::Kill() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }
}

// "-re" and "-stream_loop" are input options and must stand before "-i": they pace the file in
// real time and repeat it without end. "-listen 1" makes ffmpeg the HTTP server instead of a
// client.
std::vector<std::string> HttpServerArguments(std::string const& fixture, int port) {
  return {"-re",    "-stream_loop",
          "-1",     "-i",
          fixture,  "-map",
          "0",      "-c",
          "copy",   "-f",
          "mpegts", "-listen",
          "1",      "http://127.0.0.1:" + std::to_string(port) + "/live.ts"};
}

// 1316 bytes are 7 transport-stream packets of 188, so each full datagram holds whole packets.
std::vector<std::string> UdpSenderArguments(std::string const& fixture, int port) {
  return {"-re", "-stream_loop", "-1",   "-i", fixture,  "-map",
          "0",   "-c",           "copy", "-f", "mpegts", "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"};
}

StallingServer::StallingServer(std::vector<uint8_t> bytes, bool closeAtOnce)
    : m_bytes(std::move(bytes)), m_closeAtOnce(closeAtOnce) {
  m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int const yes = 1;
  ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
  m_port = ntohs(address.sin_port);
  ::listen(m_listener, 16);
  if (::pipe2(m_wakePipe, O_CLOEXEC) != 0) {
    m_wakePipe[0] = m_wakePipe[1] = -1;
  }
  // Started last, because Serve() uses the listener and the wake pipe from its first poll.
  m_thread = std::thread([this] { Serve(); });
}

// The byte in the pipe ends Serve()'s poll, which has no timeout. The descriptors are closed only
// after the join, when the thread can no longer use them.
StallingServer::~StallingServer() {
  char const stop = 's';
  [[maybe_unused]] ssize_t const written = ::write(m_wakePipe[1], &stop, 1);
  m_thread.join();
  for (int client : m_clients) {
    ::close(client);
  }
  ::close(m_listener);
  ::close(m_wakePipe[0]);
  ::close(m_wakePipe[1]);
}

unsigned StallingServer::GetAccepted() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_accepted;
}

void StallingServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      continue;
    }
    // Checked before the listener, so a stop request wins over a waiting connection.
    if ((fds[1].revents & POLLIN) != 0) {
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) {
      continue;
    }
    int const client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    size_t sent = 0;
    while (sent < m_bytes.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a departed client
      // into an error here instead of a SIGPIPE that would end the test program.
      ssize_t const got = ::send(client, m_bytes.data() + sent, m_bytes.size() - sent, MSG_NOSIGNAL);
      if (got <= 0) {
        break;
      }
      sent += static_cast<size_t>(got);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Counted after the sending, so a test that sees the number rise knows that the send loop for
    // this client is over.
    ++m_accepted;
    if (m_closeAtOnce) {
      ::close(client);
    } else {
      m_clients.push_back(client);
    }
  }
}

// Each callback also appends to `events`, the one list that keeps the order between maps, units
// and fragments.
void Recorder::OnMap(ProgramMap_t const& map) {
  std::lock_guard<std::mutex> guard(lock);
  maps.push_back(map);
  events.push_back(Event_t{'m', 0});
  changed.notify_all();
}

void Recorder::OnAu(unsigned program, unsigned stream, Oru::AccessUnit const& unit) {
  std::lock_guard<std::mutex> guard(lock);
  units.push_back(Unit_t{program, stream, unit.Copy()});
  events.push_back(Event_t{'a', stream});
  changed.notify_all();
}

void Recorder::OnFragment(unsigned stream, Oru::Fragment const& fragment) {
  std::lock_guard<std::mutex> guard(lock);
  fragments.push_back(fragment);
  events.push_back(Event_t{'f', stream});
  changed.notify_all();
}

// `done` runs with the lock held, so it must read the members directly; calling MapCount() or
// UnitCount() from it would lock the same mutex twice. At the limit the result is whatever `done`
// says then.
bool Recorder::WaitFor(std::function<bool()> const& done, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock);
  return changed.wait_for(guard, limit, done);
}

size_t Recorder::MapCount() {
  std::lock_guard<std::mutex> guard(lock);
  return maps.size();
}

size_t Recorder::UnitCount() {
  std::lock_guard<std::mutex> guard(lock);
  return units.size();
}

ProgramMap_t Recorder::LastMap() {
  std::lock_guard<std::mutex> guard(lock);
  return maps.empty() ? ProgramMap_t{} : maps.back();
}

// Drops FFmpeg's lines, which open with a bracketed context such as "[h264 @ ...]", and keeps the
// rest, empty lines included.
std::vector<std::string> OwnLines(std::vector<std::string> const& lines) {
  std::vector<std::string> own;
  for (std::string const& line : lines) {
    if (line.empty() || line[0] != '[') {
      own.push_back(line);
    }
  }
  return own;
}

// Program 1 with pid 256 of type 12 and pid 257 of type 4 gives "[1:256/12 1:257/4]". An empty map
// gives "[]", and so does a program without streams.
std::string Describe(ProgramMap_t const& map) {
  std::string text = "[";
  for (auto const& [number, program] : map) {
    for (auto const& stream : program.streams) {
      if (text.size() > 1) {
        text += ' ';
      }
      text += std::to_string(number) + ":" + std::to_string(stream.pid) + "/" + std::to_string(stream.type);
    }
  }
  return text + "]";
}

} // namespace StreamTest
