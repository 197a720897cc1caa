// Fuzz target of the URL container: the input is a media file (a transport
// stream, as the seeds are). It is written to a file the container opens by
// its path; the container demultiplexes it on its reading thread and hands
// out program maps and access units (every unit is read whole) until it
// reaches the end of the file or gives up on it (or a second has passed),
// then it is stopped and destroyed.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "FuzzSupport.h"
#include "stream/FfmpegUrlContainer.h"

namespace {

// The file of this process, removed when the process ends.
struct InputFile_t {
  std::string const path = "/tmp/oru-fuzz-url-" + std::to_string(getpid()) + ".ts";
  ~InputFile_t() { std::remove(path.c_str()); }
};

std::string const& InputPath() {
  static InputFile_t const file;
  return file.path;
}

struct Ended_t {
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  Fuzz::Initialise();
  {
    std::FILE* file = std::fopen(InputPath().c_str(), "wb");
    if (file == nullptr) {
      return 0;
    }
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
  auto ended = std::make_shared<Ended_t>();
  Fuzz::SetLineHook([ended](std::string const& line) {
    if (line.find("AVERROR_EOF") != std::string::npos || line.rfind("Failed to open", 0) == 0 ||
        line.rfind("Reconnecting", 0) == 0) {
      std::lock_guard<std::mutex> guard(ended->lock);
      ended->ended = true;
      ended->changed.notify_all();
    }
  });
  unsigned volatile sink = 0;
  size_t units = 0;
  {
    auto container = std::make_unique<FfmpegUrlContainer>();
    auto const onMap =
        Oru::UrlContainer::ProgramMapFunctor_t::FromCallable([](Oru::MediaContainer::ProgramMap_t const&) {});
    auto const onAu =
        Oru::UrlContainer::AuFunctor_t::FromCallable([&](unsigned int, unsigned int, Oru::AccessUnit const& unit) {
          for (uint8_t const byte : unit.GetData()) {
            sink = sink + byte;
          }
          ++units;
        });
    container->SubscribeProgramMap(onMap);
    container->SubscribeAu(onAu);
    container->Start();
    container->SetUrl(InputPath());
    {
      std::unique_lock<std::mutex> guard(ended->lock);
      ended->changed.wait_for(guard, std::chrono::seconds(1), [&] { return ended->ended; });
    }
    container->Stop();
    container->UnsubscribeAu(onAu);
    container->UnsubscribeProgramMap(onMap);
  }
  Fuzz::SetLineHook({});
  Fuzz::TakeLogCount();
  return 0;
}
