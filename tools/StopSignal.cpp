/*
 * Keeps the latest stop signal in one flag, which the handler sets and the host polls.
 */
#include "tools/StopSignal.h"

#include <csignal>

namespace OruHost {

namespace {

volatile std::sig_atomic_t g_signal = 0;

extern "C" void OnStopSignal(int signal) { g_signal = signal; }

} // namespace

void StopSignal::Install() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Restartable system calls resume after the handler instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool StopSignal::IsRequested() { return g_signal != 0; }

int StopSignal::GetSignal() { return g_signal; }

} // namespace OruHost
