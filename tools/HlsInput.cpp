/*
 * Plays an HLS stream through the registered container for a limited time and prints what arrived.
 * The container delivers access units to a counter by callback, while the calling thread polls the
 * container's status to learn when to go on. Counts are kept per PID and their total is the return
 * value.
 */
#include "tools/HlsInput.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Oru/HlsContainer.h"
#include "Oru/Plugin.h"

namespace OruHost {

namespace {

using Clock_t = std::chrono::steady_clock;

// The lock lets units be counted in a callback while another thread reads the totals.
struct Received_t {
  std::mutex lock;
  std::map<unsigned int, unsigned long> units; // by PID
  unsigned long total = 0;

  void OnAu(unsigned int, unsigned int pid, Oru::AccessUnit const&) {
    std::lock_guard<std::mutex> guard(lock);
    ++units[pid];
    ++total;
  }
};

// The condition is tested before the clock, so one that already holds costs no sleep. It returns
// false once the limit has passed.
template <typename F> bool WaitUntil(F const& done, std::chrono::milliseconds limit) {
  Clock_t::time_point const end = Clock_t::now() + limit;
  while (!done()) {
    if (Clock_t::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

} // namespace

bool IsHlsUrl(std::string const& url) {
  // "live.m3u8?x=1" is cut to "live.m3u8" before the comparison. The length test keeps size() - 5
  // from wrapping on short paths.
  std::string const path = url.substr(0, url.find_first_of("?#"));
  return path.size() >= 5 && path.compare(path.size() - 5, 5, ".m3u8") == 0;
}

unsigned long ReadThroughHlsContainer(std::string const& url, std::string const& profile, std::string const& key,
                                      double seconds, std::FILE* out) {
  std::unique_ptr<Oru::HlsContainer> container = Oru::PluginFactory<Oru::HlsContainer>::Instance().Create("ffmpeg");
  if (!container) {
    std::fprintf(out, "no Oru::HlsContainer registered under \"ffmpeg\"\n");
    return 0;
  }
  std::fprintf(out, "Reading %s through Oru::HlsContainer\n", url.c_str());
  Received_t received;
  auto const onAu = Tz::MakeMemberFunctor<&Received_t::OnAu>(&received);
  container->SubscribeAu(onAu);

  Oru::HlsInputConfig_t config;
  config.mode = 0;
  config.url = url;
  config.profile = profile;
  config.keyType = key.empty() ? 0 : 1;
  config.key = key;
  config.timeout = 5000;
  container->Configure(config);
  container->Start();
  // A master lists its profiles (status 4); a media playlist is one profile.
  WaitUntil([&] { return container->GetStatus().status >= 4; }, std::chrono::seconds(15));
  std::vector<Oru::HlsInputProfile_t> const profiles = container->GetProfileList();
  for (Oru::HlsInputProfile_t const& p : profiles) {
    std::fprintf(out, "profile %u %s\n", p.bandwidth, p.url.c_str());
  }
  // With no profile asked for, the first one listed is set by configuring the running container
  // again.
  if (profile.empty() && !profiles.empty()) {
    config.profile = profiles.front().url;
    container->Configure(config);
  }
  WaitUntil([&] { return container->GetStatus().status == 6; }, std::chrono::seconds(15));
  // The playing time is counted from here, so the waits above don't shorten it.
  Clock_t::time_point const end = Clock_t::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  while (Clock_t::now() < end && container->GetStatus().status != 7) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Taken before Stop, so the line printed below tells the state in which reading ended.
  Oru::HlsStatus_t const status = container->GetStatus();
  container->Stop();
  // The functor points at `received`, a local, so it must be detached before this function
  // returns.
  container->UnsubscribeAu(onAu);

  std::lock_guard<std::mutex> guard(received.lock);
  std::fprintf(out, "status %u, key type %u\n", status.status, status.keyType);
  for (auto const& [pid, count] : received.units) {
    std::fprintf(out, "pid %u: %lu access units\n", pid, count);
  }
  return received.total;
}

} // namespace OruHost
