/*
 * Reads a URL through a plugin for a limited time and reports what it delivered. The container
 * calls into a Received_t on the stack, whose lock and condition variable pass the map and the
 * counts to the calling thread. That thread subscribes, starts the container, waits for the first
 * map, polls the byte count, then stops and unsubscribes before it prints.
 */
#include "tools/UrlInput.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Oru/Plugin.h"
#include "Oru/UrlContainer.h"

namespace OruHost {

namespace {

using Clock_t = std::chrono::steady_clock;

struct Received_t {
  std::mutex lock;
  std::condition_variable changed;
  std::map<unsigned int, Oru::Program> map;
  bool mapKnown = false;
  std::map<unsigned int, unsigned long> units; // by stream number
  unsigned long total = 0;

  // An empty map is ignored: it neither ends the wait nor replaces a map that came earlier. A
  // later map with entries replaces the whole of the old one.
  void OnMap(std::map<unsigned int, Oru::Program> const& programs) {
    std::lock_guard<std::mutex> guard(lock);
    if (!programs.empty()) {
      map = programs;
      mapKnown = true;
      changed.notify_all();
    }
  }
  void OnAu(unsigned int, unsigned int stream, Oru::AccessUnit const&) {
    std::lock_guard<std::mutex> guard(lock);
    ++units[stream];
    ++total;
  }
};

} // namespace

unsigned long ReadThroughUrlContainer(std::string const& url, double seconds, std::FILE* out) {
  std::unique_ptr<Oru::UrlContainer> container = Oru::PluginFactory<Oru::UrlContainer>::Instance().Create("ffmpeg");
  if (!container) {
    std::fprintf(out, "no Oru::UrlContainer registered under \"ffmpeg\"\n");
    return 0;
  }
  std::fprintf(out, "Reading %s through Oru::UrlContainer\n", url.c_str());
  Received_t received;
  auto const onMap = Tz::MakeMemberFunctor<&Received_t::OnMap>(&received);
  auto const onAu = Tz::MakeMemberFunctor<&Received_t::OnAu>(&received);
  container->SubscribeProgramMap(onMap);
  container->SubscribeAu(onAu);
  container->Start();
  container->SetUrl(url);
  {
    std::unique_lock<std::mutex> guard(received.lock);
    // The predicate is tested before sleeping, so a map that has already arrived is not missed.
    // After 15 seconds without one the reading loop still runs, and the missing map is reported
    // after it.
    received.changed.wait_for(guard, std::chrono::seconds(15), [&] { return received.mapKnown; });
  }
  // Access units for a while, or until a file starts again from the beginning.
  Clock_t::time_point const end = Clock_t::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  int64_t highest = 0;
  while (Clock_t::now() < end) {
    int64_t const bytes = container->GetByteCount();
    // A falling count means the file began again: 5000 followed by 200 ends the loop, while an
    // unchanged count goes on.
    if (bytes < highest) {
      break;
    }
    highest = bytes;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  container->Stop();
  // The functors point at the local Received_t, so they are taken out before it goes out of scope.
  container->UnsubscribeAu(onAu);
  container->UnsubscribeProgramMap(onMap);

  std::lock_guard<std::mutex> guard(received.lock);
  // Without a map the result is 0 even if access units were counted.
  if (!received.mapKnown) {
    std::fprintf(out, "no program map from %s\n", url.c_str());
    return 0;
  }
  for (auto const& [number, program] : received.map) {
    std::fprintf(out, "program %u (kind %u):", number, program.kind);
    for (auto const& stream : program.streams) {
      std::fprintf(out, " pid %u type %u%s", stream.pid, stream.type, &stream == &program.streams.back() ? "" : ",");
    }
    std::fprintf(out, "\n");
  }
  for (auto const& [stream, count] : received.units) {
    std::fprintf(out, "stream %u: %lu access units\n", stream, count);
  }
  return received.total;
}

} // namespace OruHost
