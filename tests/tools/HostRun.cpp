/*
 * Starts a command in a forked child with empty standard input and gathers its two output streams
 * through pipes. One poll loop serves both streams, the deadline, the ready/when hook and the
 * interrupt, on the caller's thread; the hook and the interrupt look at standard output, not at
 * standard error. The loop ends when both pipes reach their end or time runs out, after which the
 * child is reaped and its wait status becomes one number.
 */
#include "HostRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace OruTest {

HostRun_t RunHost(std::vector<std::string> const& arguments, HostRunOptions_t const& options) {
  HostRun_t run;
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
    return run;
  }
  using Clock_t = std::chrono::steady_clock;
  Clock_t::time_point const start = Clock_t::now();
  pid_t const pid = fork();
  if (pid < 0) {
    return run;
  }
  if (pid == 0) {
    int const null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    // Under LeakSanitizer: the host's main thread may never touch the
    // dynamic TLS of the plug-in it loaded with dlopen, and the leak check at
    // exit then trips over that thread's unfilled TLS slot. Leaks are still
    // found (TLS is only not taken as a root).
    setenv("LSAN_OPTIONS", "use_tls=0:print_suppressions=0", 0);
    std::vector<char*> argv;
    for (std::string const& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent gives up its write ends: with a copy still open here, read would never report the
  // end of a stream.
  close(outPipe[1]);
  close(errPipe[1]);
  bool interrupted = false;
  bool called = false;
  Clock_t::time_point signalled;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    double const elapsed = std::chrono::duration<double>(Clock_t::now() - start).count();
    if (elapsed > options.timeoutSeconds) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // poll skips a negative descriptor and leaves its revents at 0, so a finished stream drops
    // out.
    pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
    // Returns after 50 ms at the latest, so the deadline is also checked while the child is
    // silent.
    poll(fds, 2, 50);
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) {
        continue;
      }
      char buffer[4096];
      ssize_t const got = read(fds[i].fd, buffer, sizeof(buffer));
      if (got <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
        fds[i].fd = -1;
        continue;
      }
      (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(got));
    }
    if (!called && options.when && options.ready && options.ready(run.out)) {
      called = true;
      options.when();
    }
    if (!interrupted && !options.interruptWhen.empty() && run.out.find(options.interruptWhen) != std::string::npos) {
      interrupted = true;
      signalled = Clock_t::now();
      kill(pid, SIGINT);
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Clock_t::time_point const end = Clock_t::now();
  run.seconds = std::chrono::duration<double>(end - start).count();
  if (interrupted) {
    run.secondsAfterSignal = std::chrono::duration<double>(end - signalled).count();
  }
  // A child ended by SIGKILL (9) gives 137, one whose execv failed gives 127.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

} // namespace OruTest
