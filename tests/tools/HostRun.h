#pragma once

// Runs the sample host as a child process with its standard output and
// error captured, bounded in time, optionally interrupted with SIGINT once
// its output shows a text.

#include <functional>
#include <string>
#include <vector>

namespace OruTest {

struct HostRun_t {
  int status = -1; // exit status, 128 + signal when killed, -1 when it did not start
  std::string out;
  std::string err;
  double seconds = 0;             // from start to exit
  double secondsAfterSignal = -1; // from SIGINT to exit
  bool timedOut = false;
};

struct HostRunOptions_t {
  double timeoutSeconds = 120;
  // SIGINT once standard output holds this text (empty: never).
  std::string interruptWhen;
  // Called once `ready` says yes to the standard output so far (checked as
  // it grows), on the thread that runs the host.
  std::function<bool(std::string const& out)> ready;
  std::function<void()> when;
};

HostRun_t RunHost(std::vector<std::string> const& arguments, HostRunOptions_t const& options = {});

} // namespace OruTest
