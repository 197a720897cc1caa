#pragma once

// Sources and observers for the stream-input tests: ffmpeg processes that
// serve a fixture on loopback, small TCP servers that misbehave on purpose,
// and a recorder of what a container delivers.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Oru/AccessUnit.h"
#include "Oru/Fragment.h"
#include "Oru/Program.h"

namespace StreamTest {

using ProgramMap_t = std::map<unsigned int, Oru::Program>;

// A free TCP or UDP port of 127.0.0.1 (free when asked; good enough for tests).
int FreePort(bool udp);

// The project's ffmpeg run in the background; killed and reaped when destroyed.
class FfmpegProcess {
public:
  explicit FfmpegProcess(std::vector<std::string> const& arguments);
  ~FfmpegProcess();
  FfmpegProcess(FfmpegProcess const&) = delete;
  FfmpegProcess& operator=(FfmpegProcess const&) = delete;
  void Kill();

private:
  pid_t m_pid = -1;
};

// ffmpeg serving `fixture` in real time, looping, over HTTP (one client, then
// it exits) or pushing it to a UDP port.
std::vector<std::string> HttpServerArguments(std::string const& fixture, int port);
std::vector<std::string> UdpSenderArguments(std::string const& fixture, int port);

// A TCP server on 127.0.0.1 that accepts connections, sends each one `bytes`
// and then keeps it open without sending more (a stalled source), until
// destroyed. It counts the connections it accepted.
class StallingServer {
public:
  explicit StallingServer(std::vector<uint8_t> bytes = {}, bool closeAtOnce = false);
  ~StallingServer();
  StallingServer(StallingServer const&) = delete;
  StallingServer& operator=(StallingServer const&) = delete;
  int GetPort() const { return m_port; }
  unsigned GetAccepted() const;

private:
  void Serve();

  std::vector<uint8_t> m_bytes;
  bool m_closeAtOnce;
  int m_listener = -1;
  int m_port = 0;
  int m_wakePipe[2] = {-1, -1};
  mutable std::mutex m_lock;
  unsigned m_accepted = 0;
  std::vector<int> m_clients;
  std::thread m_thread;
};

// What a container delivered, in order, with waits bounded in time.
class Recorder {
public:
  struct Unit_t {
    unsigned program;
    unsigned stream;
    Oru::AccessUnit unit; // a self-contained copy
  };
  struct Event_t {
    char kind; // 'a' access unit, 'f' fragment, 'm' program map
    unsigned stream;
  };

  void OnMap(ProgramMap_t const& map);
  void OnAu(unsigned program, unsigned stream, Oru::AccessUnit const& unit);
  void OnFragment(unsigned stream, Oru::Fragment const& fragment);

  // Waits until `done` holds (checked under the recorder's lock) or the time runs out.
  bool WaitFor(std::function<bool()> const& done, std::chrono::milliseconds limit);

  size_t MapCount();
  size_t UnitCount();
  ProgramMap_t LastMap();

  std::mutex lock;
  std::condition_variable changed;
  std::vector<ProgramMap_t> maps;
  std::vector<Unit_t> units;
  std::vector<Oru::Fragment> fragments;
  std::vector<Event_t> events;
};

// The plug-in's own log lines, without FFmpeg's ("[name] text"), which reach
// the same log once the plug-in routes FFmpeg's log.
std::vector<std::string> OwnLines(std::vector<std::string> const& lines);

// "[program:pid/type ...]" of a map, for readable comparisons.
std::string Describe(ProgramMap_t const& map);

} // namespace StreamTest
