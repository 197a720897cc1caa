// The URL container called back from inside its own callbacks: a subscriber
// that asks the container something or unsubscribes itself on its worker's
// thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>

#include "Oru/Fragment.h"
#include "StreamFixtures.h"
#include "stream/FfmpegUrlContainer.h"

namespace {

using namespace std::chrono_literals;

enum class Path { AU, FRAGMENT };

struct ReentryCase_t {
  char const* name;
  Path path;
  // What the subscriber does with the container on its first call.
  void (*call)(FfmpegUrlContainer& container, Oru::UrlContainer::AuFunctor_t const& au,
               Oru::MediaContainer::FragmentFunctor_t const& fragment);
};

void PrintTo(ReentryCase_t const& c, std::ostream* os) { *os << c.name; }

class UrlContainerReentry : public testing::TestWithParam<ReentryCase_t> {};

TEST_P(UrlContainerReentry, ACallbackMayUseItsContainer) {
  ReentryCase_t const& c = GetParam();
  auto container = std::make_unique<FfmpegUrlContainer>();
  std::atomic<int> calls{0};
  std::promise<void> returned;
  Oru::UrlContainer::AuFunctor_t au;
  Oru::MediaContainer::FragmentFunctor_t fragment;
  auto const onCall = [&] {
    if (calls.fetch_add(1) == 0) {
      c.call(*container, au, fragment);
      returned.set_value();
    }
  };
  au = Oru::UrlContainer::AuFunctor_t::FromCallable([&](unsigned, unsigned, Oru::AccessUnit const&) { onCall(); });
  fragment = Oru::MediaContainer::FragmentFunctor_t::FromCallable([&](Oru::Fragment const&) { onCall(); });
  if (c.path == Path::AU) {
    container->SubscribeAu(au);
  } else {
    container->SubscribeFragment(0, 0, fragment);
  }
  container->Start();
  container->SetUrl(StreamTest::TsH264Fixture());
  if (returned.get_future().wait_for(10s) != std::future_status::ready) {
    // The worker is stuck inside the callback: the container can no longer
    // be stopped, so it is left behind.
    (void)container.release();
    FAIL() << "the call into the container from its callback never returned";
  }
  std::this_thread::sleep_for(50ms); // later packets pass the changed subscriptions
  container->Stop();                 // also after a stop from the callback
  container.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, UrlContainerReentry,
    testing::Values(
        ReentryCase_t{"AuAsksStatus", Path::AU,
                      [](FfmpegUrlContainer& container, auto const&, auto const&) { (void)container.GetStatus(); }},
        ReentryCase_t{"AuUnsubscribesItself", Path::AU,
                      [](FfmpegUrlContainer& container, auto const& au, auto const&) { container.UnsubscribeAu(au); }},
        ReentryCase_t{"AuStopsTheContainer", Path::AU,
                      [](FfmpegUrlContainer& container, auto const&, auto const&) { container.Stop(); }},
        ReentryCase_t{"FragmentAsksByteCount", Path::FRAGMENT,
                      [](FfmpegUrlContainer& container, auto const&, auto const&) { (void)container.GetByteCount(); }},
        ReentryCase_t{"FragmentUnsubscribesItself", Path::FRAGMENT,
                      [](FfmpegUrlContainer& container, auto const&, auto const& fragment) {
                        container.UnsubscribeFragment(0, 0, fragment);
                      }}),
    [](testing::TestParamInfo<ReentryCase_t> const& param) { return std::string(param.param.name); });

} // namespace
