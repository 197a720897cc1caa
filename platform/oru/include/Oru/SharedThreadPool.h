#pragma once

#include <cstddef>
#include <functional>
#include <future>

namespace Oru {

// The framework's pool of worker threads, shared by every component of the
// process. It holds a fixed number of threads sized to the machine (at least
// two) and lives until the library is unloaded; at unload it runs what is
// still queued and then ends its threads.
class SharedThreadPool {
public:
  // Queues `job` (copied) to run once on a pool thread; the future becomes
  // ready when it has run. An empty job is ready at once.
  static std::future<void> SubmitJob(std::function<void()>& job);
  // Number of pool threads.
  static std::size_t GetThreadCount();
};

} // namespace Oru
