// Lifecycle stress of every component, as hosts drive them: create ->
// configure -> subscribe -> put from 1 to 3 threads -> drain (sometimes from
// every putting thread at once) -> unsubscribe (sometimes from inside the
// last callback) -> destroy (sometimes from inside a callback, on the
// component's own thread, while output is still flowing).
//
// Checks, per cycle: the output of a drained cycle equals that of a
// single-threaded reference cycle with the same input (samples for sounds,
// units for encoders, pictures for picture outputs), and a cycle destroyed
// from its callback never delivers more than that; no cycle outlives the
// watchdog (it aborts the program with the component, cycle and phase, so a
// sanitizer build shows every thread's stack). Printed per component: cycles,
// output totals, mismatches and the destroy latency (p50, p99, max). Run it
// in the asan and tsan builds: a sanitizer report is a failure too.
//
//   stress_components [--cycles N] [--watchdog SECONDS] [--only NAME[,NAME...]] [--list]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Oru/AacDecoder.h"
#include "Oru/AacEncoder.h"
#include "Oru/AacMainEncoder.h"
#include "Oru/AdtsDecoder.h"
#include "Oru/AdtsEncoder.h"
#include "Oru/AesCrypto.h"
#include "Oru/AvcDecoder.h"
#include "Oru/AvcEncoder.h"
#include "Oru/DesCrypto.h"
#include "Oru/HevcDecoder.h"
#include "Oru/Jpeg2000Au.h"
#include "Oru/Jpeg2000Decoder.h"
#include "Oru/JpegEncoder.h"
#include "Oru/LoasDecoder.h"
#include "Oru/LoasEncoder.h"
#include "Oru/Mpeg2AudioDecoder.h"
#include "Oru/Mpeg2VideoDecoder.h"
#include "Oru/Mpeg2VideoEncoder.h"
#include "Oru/PicDecoder.h"
#include "Oru/PictureDeinterlacer.h"
#include "Oru/PictureScaler.h"
#include "Oru/Plugin.h"
#include "Oru/RtmpOutput.h"
#include "Oru/Sound.h"
#include "Oru/SoundInfo.h"
#include "Oru/SoundSampleRateConverter.h"
#include "Oru/SubtitleOverlay.h"
#include "Oru/SubtitleOverlayInfo.h"
#include "Oru/TsPacket.h"
#include "Oru/UrlContainer.h"
#include "Tz/MyPrintf.h"
#include "picture/FfmpegPictureScaler.h"
#include "picture/PictureTestSupport.h"
#include "plugin/InitializePlugin.h"
#include "support/Fixture.h"
#include "tools/HostDemuxer.h"
#include "tools/SubtitleFixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- watchdog

// Aborts the program when one cycle takes longer than its limit.
class Watchdog {
public:
  // m_thread is declared last, so the lock, the condition variable and the flags exist before Run
  // starts to use them. A member added after it could be read by the thread before it is
  // constructed.
  explicit Watchdog(int seconds) : m_limit(std::chrono::seconds(seconds)), m_thread([this] { Run(); }) {}
  // The notification wakes Run at once instead of at its next 100 ms tick, and the join keeps the
  // thread from touching members that are being destroyed.
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  // Restarts the clock for a new cycle. Phase changes only the label, so the limit covers the
  // cycle as a whole and not each phase. Reference cycles pass negative numbers, which makes them
  // recognisable in the abort message.
  void Begin(std::string const& component, int cycle) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_component = component;
    m_cycle = cycle;
    m_phase = "create";
    m_start = Clock::now();
    m_active = true;
  }
  void Phase(char const* phase) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Only the pointer is kept, so callers must pass a string that outlives the cycle; the callers
    // here pass literals.
    m_phase = phase;
  }
  void End() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Nothing is timed between End and the next Begin, so the making of fixtures and input for a
    // component does not count against the limit.
    m_active = false;
  }

private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stop) {
      // Waiting releases the lock, which lets Begin, Phase and End in. The 100 ms tick means a
      // stuck cycle is noticed roughly that long after its limit at the latest.
      m_changed.wait_for(lock, std::chrono::milliseconds(100));
      if (m_active && Clock::now() - m_start > m_limit) {
        std::fprintf(stderr, "watchdog: %s cycle %d stuck in \"%s\" for more than %lld s\n", m_component.c_str(),
                     m_cycle, m_phase, static_cast<long long>(m_limit.count()));
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  std::chrono::seconds const m_limit;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_stop = false;
  bool m_active = false;
  std::string m_component;
  int m_cycle = -1;
  char const* m_phase = "";
  Clock::time_point m_start;
  std::thread m_thread;
};

// ---------------------------------------------------------------- results

struct Totals_t {
  // Counted by the loops that run the cycles and not by RunCycle, so reference cycles do not
  // appear in it.
  int cycles = 0;
  int drained = 0;          // cycles that ran to a drain and were compared
  int callbackDestroys = 0; // cycles destroyed from inside a callback
  int callbackUnsubscribes = 0;
  int concurrentDrains = 0;
  int mismatches = 0;
  uint64_t inputs = 0;
  uint64_t outputs = 0;
  // One entry per destroyed component. For a destroy inside a callback the time is taken on the
  // callback's thread, around the delete alone, without the wait for the host.
  std::vector<double> destroyMs;
  std::vector<std::string> failures;
};

// Takes its values by copy because it sorts them. The index is the fraction of the size rounded
// down: of 4 values, 0.5 picks index 2, the third smallest. The min keeps a fraction of 1 on the
// last element.
double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  size_t const index = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
  return values[index];
}

void Report(std::string const& name, Totals_t const& totals) {
  std::printf("%-26s cycles %5d (drained %5d, concurrent drains %4d, unsubscribed in callback %4d, destroyed in "
              "callback %4d) in %9llu out %11llu mismatches %d destroy ms p50 %.2f p99 %.2f max %.2f\n",
              name.c_str(), totals.cycles, totals.drained, totals.concurrentDrains, totals.callbackUnsubscribes,
              totals.callbackDestroys, static_cast<unsigned long long>(totals.inputs),
              static_cast<unsigned long long>(totals.outputs), totals.mismatches, Percentile(totals.destroyMs, 0.5),
              Percentile(totals.destroyMs, 0.99),
              totals.destroyMs.empty() ? 0.0 : *std::max_element(totals.destroyMs.begin(), totals.destroyMs.end()));
  for (std::string const& failure : totals.failures) {
    std::printf("  FAILED: %s\n", failure.c_str());
  }
  std::fflush(stdout);
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---------------------------------------------------------------- the cycle

enum class Ending_e { DRAIN, UNSUBSCRIBE_IN_CALLBACK, DESTROY_IN_CALLBACK };

// How to drive one kind of component. Item is what goes in, Out what its
// subscribers receive; `measure` says how much output one call carries.
template <class Component, class Item, class Out> struct Driver_t {
  std::string name;
  // Returns a component that the cycle owns: it is deleted either by the host at the end of
  // RunCycle or by the subscriber in its callback.
  std::function<Component*()> create;
  std::function<void(Component&)> configure;
  std::function<void(Component&, Item const&)> put;
  std::function<void(Component&)> drain; // empty: wait until the reference output has arrived
  // The output the serial input gives, when known beforehand (a component
  // without a drain needs it); 0: what a reference cycle delivers.
  uint64_t serialOutput = 0;
  std::function<void(Component&, Tz::CFunctor<void(Out const&)> const&)> subscribe;
  // Receives the very functor that was given to subscribe, since subscribers are identified by
  // their functor.
  std::function<void(Component&, Tz::CFunctor<void(Out const&)> const&)> unsubscribe;
  std::function<uint64_t(Out const&)> measure;
  // Input for one putting thread, and input whose order does not matter
  // (several threads put it at once); empty: one thread only, unless the
  // threads may take turns.
  std::vector<Item> serial;
  std::vector<Item> parallel;
  // Several threads put the serial input in its order, one call at a time
  // (a host handing the stream from thread to thread).
  bool takeTurns = false;
  // In a cycle destroyed from its callback, at most this many items past the
  // output that destroys it (the component's own capacity, for components
  // whose Put waits without a limit while the callback holds its thread).
  size_t destroySlack = SIZE_MAX;
  // An invalid or empty item (an invalid sound, a unit without bytes, an
  // empty picture) put after every few items: it must be ignored, never
  // taken for a drain marker, and leave the output as it is.
  std::optional<Item> invalid;
  // A cycle destroyed from its callback is destroyed within the first this
  // many outputs (0: half the reference), for components that hold output
  // back until their drain (an encoder's look-ahead).
  uint64_t destroyWithin = 0;
  bool putConcurrently = true;   // false: Put must not be called from two threads at once
  bool destroyInCallback = true; // false: callbacks run on the putting thread
  // When false, the host drains once after all putting threads have been joined.
  bool concurrentDrainAllowed = true;
};

// Everything the subscriber and the host share in one cycle.
template <class Component, class Out> struct CycleState_t {
  // Guards component, allowed, destroyed, unsubscribed and destroyMs once the threads are running.
  // The two thresholds are set before the subscription and only read afterwards.
  std::mutex lock;
  std::condition_variable changed;
  // Set to null by the callback that destroys the component, which is why RunCycle keeps a pointer
  // of its own for putting and draining.
  Component* component = nullptr;
  Tz::CFunctor<void(Out const&)> self;
  std::atomic<uint64_t> output{0};
  uint64_t unsubscribeAt = 0; // 0: never
  uint64_t destroyAt = 0;     // 0: never
  bool allowed = false;       // the host has stopped putting
  bool destroyed = false;
  bool unsubscribed = false;
  double destroyMs = 0;
  std::function<void(Component&, Tz::CFunctor<void(Out const&)> const&)> unsubscribe;
  std::function<uint64_t(Out const&)> measure;

  // Counts the output and acts when a threshold is crossed. fetch_add gives each call its own
  // range, so exactly one call crosses a given threshold even if calls overlap. With sounds of
  // 1024 samples and destroyAt 1500, the second call sees 1024 before and 2048 after, and it is
  // the one that destroys.
  void Deliver(Out const& out) {
    uint64_t const amount = measure(out);
    uint64_t const before = output.fetch_add(amount);
    uint64_t const after = before + amount;
    if (unsubscribeAt != 0 && before < unsubscribeAt && after >= unsubscribeAt) {
      // Called without the state's lock. The component pointer is still valid here because a cycle
      // has a single ending: when unsubscribeAt is set, destroyAt is 0 and nothing deletes the
      // component from a callback.
      unsubscribe(*component, self);
      std::lock_guard<std::mutex> guard(lock);
      unsubscribed = true;
    }
    if (destroyAt != 0 && before < destroyAt && after >= destroyAt) {
      std::unique_lock<std::mutex> guard(lock);
      // The callback holds its thread until the host has joined every putting thread. Deleting
      // earlier would pull the component away from under a Put that is still running.
      changed.wait(guard, [this] { return allowed; });
      Component* const doomed = std::exchange(component, nullptr);
      // The lock is not held across the delete, which may take long or have to wait for other
      // threads. The time and the flag are then written together under the lock, so the host that
      // sees destroyed also sees the matching destroyMs.
      guard.unlock();
      auto const start = Clock::now();
      delete doomed;
      double const took = MsSince(start);
      guard.lock();
      destroyMs = took;
      destroyed = true;
      changed.notify_all();
    }
  }
};

// Runs one component from creation to destruction and returns the output it delivered. A reference
// of 0 means that there is nothing to compare with, as in a first reference cycle; for a driver
// without a drain the reference is also the amount to wait for. Counts and failures are added to
// the totals, while the cycle count is left to the caller.
template <class Component, class Item, class Out>
uint64_t RunCycle(Driver_t<Component, Item, Out> const& driver, std::vector<Item> const& input, unsigned threads,
                  bool takeTurns, Ending_e ending, bool concurrentDrain, uint64_t reference, uint64_t cycle,
                  Watchdog& watchdog, Totals_t& totals) {
  auto state = std::make_shared<CycleState_t<Component, Out>>();
  state->unsubscribe = driver.unsubscribe;
  state->measure = driver.measure;
  if (ending == Ending_e::UNSUBSCRIBE_IN_CALLBACK) {
    // The threshold is the whole expected output, so the subscriber leaves in the call that
    // completes it and the total can still be compared with the reference.
    state->unsubscribeAt = reference;
  } else if (ending == Ending_e::DESTROY_IN_CALLBACK) {
    uint64_t const within = driver.destroyWithin != 0 ? driver.destroyWithin : reference / 2;
    // Spreads the destroy point over the cycles, from 1 up to the allowed range. With a reference
    // of 25 the range is 25 / 2 = 12, so cycle 3 destroys at output 4 and cycle 13 at output 1 +
    // 13 % 12 = 2.
    state->destroyAt = 1 + cycle % std::max<uint64_t>(1, within);
  }
  size_t count = input.size();
  if (ending == Ending_e::DESTROY_IN_CALLBACK && driver.destroySlack != SIZE_MAX) {
    // The destroying callback waits for the putting threads, so a Put that waits for the
    // callback's thread would never return. Limiting the input prevents that: with destroyAt 4 and
    // a slack of 3, at most 7 items are put. Outputs and items are added here, which fits
    // components that give one output per item.
    count = std::min<size_t>(count, state->destroyAt + driver.destroySlack);
  }
  std::vector<Item> const items(input.begin(), input.begin() + static_cast<long>(count));
  state->component = driver.create();
  Component* const component = state->component;
  watchdog.Phase("configure");
  driver.configure(*component);
  // The functor is stored in the state itself, so a shared pointer in it would keep the state
  // alive for good. A late call finds the state gone and does nothing, while a call in progress
  // holds it through the locked pointer even after RunCycle has returned.
  std::weak_ptr<CycleState_t<Component, Out>> weak = state;
  state->self = Tz::CFunctor<void(Out const&)>::FromCallable([weak](Out const& out) {
    if (auto const shared = weak.lock()) {
      shared->Deliver(out);
    }
  });
  // Subscribed before the first put, so that no early output is missed in the count.
  driver.subscribe(*component, state->self);

  watchdog.Phase("put");
  std::vector<std::thread> putters;
  // A cycle that is destroyed in its callback is never drained, and a driver without a drain
  // function has nothing to call here.
  bool const drainEach = concurrentDrain && ending != Ending_e::DESTROY_IN_CALLBACK && driver.drain;
  std::mutex turn;
  size_t next = 0;
  for (unsigned t = 0; t < threads; ++t) {
    putters.emplace_back([&, t] {
      if (takeTurns) {
        for (;;) {
          // The lock is held across the put, not just while the item is picked. Otherwise two
          // threads could take items 4 and 5 and hand them over in the wrong order.
          std::lock_guard<std::mutex> guard(turn);
          if (next == items.size()) {
            break;
          }
          driver.put(*component, items[next]);
          // next advances exactly once per round: here when the driver has an invalid item, and in
          // the statement below when it has none. The invalid item follows when the new value is
          // 3, 10, 17 and so on, that is after the items at index 2, 9 and 16.
          if (driver.invalid && ++next % 7 == 3) {
            driver.put(*component, *driver.invalid);
          }
          next += driver.invalid ? 0 : 1;
        }
      } else {
        // The threads share the input by stride: of three threads, the second puts items 1, 4, 7
        // and so on. Each item is put once, but the order between threads is open, so only input
        // that may be mixed comes here.
        for (size_t i = t; i < items.size(); i += threads) {
          driver.put(*component, items[i]);
          if (driver.invalid && i % 7 == 3) {
            driver.put(*component, *driver.invalid);
          }
        }
      }
      // A thread drains as soon as its own share is in, while others may still be putting or
      // draining. The output is compared only after all of them have been joined, when every item
      // has been followed by a drain.
      if (drainEach) {
        driver.drain(*component);
      }
    });
  }
  for (auto& putter : putters) {
    putter.join();
  }
  // The invalid items are left out of this count.
  totals.inputs += items.size();

  if (ending == Ending_e::DESTROY_IN_CALLBACK) {
    watchdog.Phase("destroy in callback");
    std::unique_lock<std::mutex> guard(state->lock);
    // All putting threads have ended by now, so the waiting callback may delete the component.
    // From here on the host must not use its own component pointer in this branch.
    state->allowed = true;
    state->changed.notify_all();
    // Three seconds without the destroy only print how far the cycle got. The wait that follows
    // has no limit of its own, so a cycle that never destroys its component is ended by the
    // watchdog.
    if (!state->changed.wait_for(guard, std::chrono::seconds(3), [&] { return state->destroyed; })) {
      std::fprintf(stderr, "DEBUG %s: %llu output, destroy at %llu, %zu put\n", driver.name.c_str(),
                   (unsigned long long)state->output.load(), (unsigned long long)state->destroyAt, items.size());
    }
    state->changed.wait(guard, [&] { return state->destroyed; });
    totals.destroyMs.push_back(state->destroyMs);
    ++totals.callbackDestroys;
    uint64_t const output = state->output.load();
    guard.unlock();
    // The worker finishes the call it was in; give it the time to leave
    // before the next cycle (a sanitizer sees anything it touches).
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Output cut short by the destroy is normal here, so only an amount above that of the whole
    // input counts as a mismatch.
    if (reference != 0 && output > reference) {
      ++totals.mismatches;
      totals.failures.push_back(driver.name + " cycle " + std::to_string(cycle) + ": destroyed in its callback after " +
                                std::to_string(output) + " output, more than the whole input gives (" +
                                std::to_string(reference) + ")");
    }
    totals.outputs += output;
    return output;
  }

  watchdog.Phase("drain");
  if (driver.drain) {
    if (!drainEach) {
      driver.drain(*component);
    } else {
      ++totals.concurrentDrains;
    }
  } else {
    // Without a drain the end of the output can only be recognised by its amount. If it never
    // arrives, the loop runs on until the watchdog aborts the program.
    while (state->output.load() < reference) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  uint64_t const output = state->output.load();

  watchdog.Phase("unsubscribe");
  bool unsubscribed = false;
  {
    // Read under the lock because the callback sets it on its own thread. When the callback has
    // already unsubscribed, the host must not do it again; when the threshold was not reached, the
    // host still has to.
    std::lock_guard<std::mutex> guard(state->lock);
    unsubscribed = state->unsubscribed;
  }
  if (unsubscribed) {
    ++totals.callbackUnsubscribes;
  } else {
    driver.unsubscribe(*component, state->self);
  }

  watchdog.Phase("destroy");
  auto const start = Clock::now();
  delete component;
  totals.destroyMs.push_back(MsSince(start));

  ++totals.drained;
  totals.outputs += output;
  // Both directions count after a drain: lost output and surplus output are mismatches alike.
  if (reference != 0 && output != reference) {
    ++totals.mismatches;
    totals.failures.push_back(driver.name + " cycle " + std::to_string(cycle) + " (" + std::to_string(threads) +
                              " threads): " + std::to_string(output) + " output after the drain, reference " +
                              std::to_string(reference));
  }
  return output;
}

// Measures what each input gives in a quiet cycle and then runs the stress cycles against those
// amounts. The serial and the parallel input need separate references, because they may be
// different streams with different output.
template <class Component, class Item, class Out>
Totals_t Stress(Driver_t<Component, Item, Out> const& driver, int cycles, Watchdog& watchdog) {
  Totals_t totals;
  // The references: each input once, from one thread, drained, without the
  // invalid items (which must change nothing).
  uint64_t serialReference = 0;
  uint64_t parallelReference = 0;
  Driver_t<Component, Item, Out> plain = driver;
  plain.invalid.reset();
  watchdog.Begin(driver.name, -1);
  // The known output is passed as the reference because a driver without a drain waits for it; for
  // the others it is 0 and the drain decides.
  serialReference =
      RunCycle(plain, driver.serial, 1, false, Ending_e::DRAIN, false, driver.serialOutput, 0, watchdog, totals);
  if (!driver.parallel.empty()) {
    watchdog.Begin(driver.name, -2);
    parallelReference = RunCycle(plain, driver.parallel, 1, false, Ending_e::DRAIN, false, 0, 0, watchdog, totals);
  }
  watchdog.End();
  // Starts the counts afresh, so the report covers the stress cycles alone.
  totals = Totals_t{};
  // A reference of 0 would switch off every comparison, so the component is reported as failed and
  // no cycle is run.
  if (serialReference == 0) {
    totals.failures.push_back(driver.name + ": the reference cycle delivered nothing");
    ++totals.mismatches;
    return totals;
  }
  for (int cycle = 0; cycle < cycles; ++cycle) {
    watchdog.Begin(driver.name, cycle);
    // The thread count follows cycle % 3, the ending cycle % 5 and the shared drain cycle % 2, so
    // the pattern repeats every 30 cycles. Cycle 2 puts from 3 threads and drains from each of
    // them if the driver allows it; cycle 8 has 3 threads and a destroy in the callback; cycle 11
    // has 3 threads and an unsubscribe.
    unsigned const wanted = 1 + static_cast<unsigned>(cycle % 3);
    // Input that may be mixed is preferred. Without it, several threads are used only if the
    // driver lets them take turns, and otherwise the cycle falls back to a single thread.
    bool const parallel = wanted > 1 && driver.putConcurrently && !driver.parallel.empty();
    bool const takeTurns = wanted > 1 && !parallel && driver.takeTurns;
    unsigned const threads = parallel || takeTurns ? wanted : 1;
    Ending_e ending = Ending_e::DRAIN;
    switch (cycle % 5) {
    case 1:
      ending = Ending_e::UNSUBSCRIBE_IN_CALLBACK;
      break;
    case 3:
      ending = driver.destroyInCallback ? Ending_e::DESTROY_IN_CALLBACK : Ending_e::DRAIN;
      break;
    default:
      break;
    }
    bool const concurrentDrain = threads > 1 && driver.concurrentDrainAllowed && cycle % 2 == 0;
    // Input and reference are chosen by the same condition and have to stay paired.
    RunCycle(driver, parallel ? driver.parallel : driver.serial, threads, takeTurns, ending, concurrentDrain,
             parallel ? parallelReference : serialReference, static_cast<uint64_t>(cycle), watchdog, totals);
    ++totals.cycles;
    watchdog.End();
  }
  return totals;
}

// ---------------------------------------------------------------- inputs

std::string const TONES = "aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):s=48000:d=1";

std::vector<Oru::AudioAccessUnit> AudioUnits(std::string const& name, std::vector<std::string> const& arguments,
                                             bool rawAac = false) {
  std::string const path = OruTest::Fixture(name, arguments);
  OruHost::HostDemuxer::Options_t options;
  options.rawAac = rawAac;
  return OruHost::HostDemuxer::ReadAudio(path, options);
}

std::vector<Oru::VideoAccessUnit> VideoUnits(std::string const& name, std::vector<std::string> const& arguments) {
  return OruHost::HostDemuxer::ReadVideo(OruTest::Fixture(name, arguments));
}

// Stereo tones at 48 kHz, `count` sounds of 1000 samples with continuous times.
std::vector<Oru::Sound> Sounds(unsigned count) {
  std::vector<Oru::Sound> sounds;
  Oru::SoundInfo_t const info{Oru::SoundInfo_t::CHANNEL_CONFIG_STEREO, 48000};
  for (unsigned n = 0; n < count; ++n) {
    // 1000 samples at 48 kHz last 1/48 s, which is 90000 / 48 = 1875 ticks of the 90 kHz clock.
    // Each sound therefore starts where the one before it ends.
    Oru::Sound sound(1000, info, Oru::Pcr(static_cast<int64_t>(n) * 1875, 0));
    for (unsigned channel = 0; channel < 2; ++channel) {
      float* samples = sound.GetChannel(channel).GetData();
      for (unsigned i = 0; i < 1000; ++i) {
        // A sawtooth between -0.2 and 0.198. It runs on the sample's position in the whole stream,
        // so there is no jump where one sound meets the next. The factors 3 and 4 give the
        // channels different pitches: 48000 * 3 / 200 = 720 Hz and 960 Hz.
        samples[i] = 0.4f * static_cast<float>(((n * 1000 + i) * (channel + 3)) % 200) / 200.0f - 0.2f;
      }
    }
    sounds.push_back(sound);
  }
  return sounds;
}

std::vector<Oru::Picture> Pictures(unsigned count, Oru::PictureInfo_t::ScanType_e scan) {
  PictureTest::RawFormat_t const format{176, 144, Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P};
  std::vector<Oru::Picture> pictures;
  for (unsigned n = 0; n < count; ++n) {
    // YUV 4:2:0 takes one and a half bytes per pixel: 25344 for luma and twice 6336 for chroma,
    // 38016 in all.
    Bytes raw(176 * 144 * 3 / 2);
    for (size_t i = 0; i < raw.size(); ++i) {
      // The term with n shifts the pattern from picture to picture, so neighbouring pictures
      // differ. 3600 ticks of the 90 kHz clock between them make 25 pictures per second.
      raw[i] = static_cast<uint8_t>((i * 7 + n * 13 + (i / 176) * 3) & 0xFF);
    }
    pictures.push_back(PictureTest::MakePicture(format, raw, static_cast<int64_t>(n) * 3600, scan));
  }
  return pictures;
}

// JPEG 2000 units behind the 16-byte vendor header, one code stream each.
std::vector<Oru::VideoAccessUnit> Jpeg2000Units() {
  // The file holds 12 pictures as code streams one after another. They are cut apart below so that
  // each unit carries exactly one and can be decoded without the others.
  Bytes const file = OruTest::ReadFile(OruTest::Fixture(
      "stress-j2k-64x48.j2k", {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "12", "-pix_fmt",
                               "yuv420p", "-c:v", "jpeg2000", "-format", "j2k", "-f", "rawvideo"}));
  auto slice = Tz::CSlice<unsigned char>::Allocate(file.size());
  std::copy(file.begin(), file.end(), slice.GetData());
  Oru::VideoCodecInfo_t info;
  info.codec = Oru::VideoCodecInfo_t::CODEC_OTHER;
  info.aspectRatioNum = 1;
  info.aspectRatioDen = 1;
  info.picture.scanType = Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
  info.picture.frameRateNum = 25;
  info.picture.frameRateDen = 1;
  std::vector<Oru::VideoAccessUnit> units;
  int64_t n = 0;
  for (auto const& stream : Oru::Jpeg2000Au(slice, Oru::Pcr()).ScanForCodeStreams()) {
    // Each unit gets a buffer of its own, with the code stream directly after the 16 header bytes.
    auto unit = Tz::CSlice<unsigned char>::Allocate(16 + stream.GetSize());
    static constexpr uint8_t HEADER[16] = {'V', 'N', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(unit.GetData(), HEADER, 16);
    std::memcpy(unit.GetData() + 16, stream.GetData(), stream.GetSize());
    Oru::Pcr const pts(90000 + n++ * 3600, 0);
    units.emplace_back(Oru::AccessUnit(unit, pts, pts), info);
  }
  return units;
}

std::vector<Oru::VideoAccessUnit> StillUnits(std::string const& path, unsigned count) {
  Bytes const file = OruTest::ReadFile(path);
  std::vector<Oru::VideoAccessUnit> units;
  for (unsigned n = 0; n < count; ++n) {
    // Every unit gets its own copy of the file, so units do not share a buffer although their
    // contents and times are the same.
    auto slice = Tz::CSlice<unsigned char>::Allocate(file.size());
    std::copy(file.begin(), file.end(), slice.GetData());
    units.emplace_back(Oru::AccessUnit(slice, Oru::Pcr(0, 0), Oru::Pcr()), Oru::VideoCodecInfo_t{});
  }
  return units;
}

// Video in a transport stream: a group of pictures with B frames (one
// putting thread) or intra pictures only, each with its parameter sets (any
// order decodes the same).
std::vector<std::string> VideoArguments(std::vector<std::string> const& codec, bool intra) {
  // 25 frames at 25 per second make one second of video. The codec's own arguments come before the
  // group settings, and the container format goes last.
  std::vector<std::string> arguments = {"-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25", "-frames:v", "25"};
  arguments.insert(arguments.end(), codec.begin(), codec.end());
  if (intra) {
    // A group size of 1 makes every picture an intra picture, and no B frames keeps coding order
    // equal to display order.
    arguments.insert(arguments.end(), {"-g", "1", "-bf", "0"});
  } else {
    arguments.insert(arguments.end(), {"-g", "12", "-bf", "2"});
  }
  arguments.insert(arguments.end(), {"-f", "mpegts"});
  return arguments;
}

// ---------------------------------------------------------------- drivers

template <class I> I* Create() { return Oru::PluginFactory<I>::Instance().Create("ffmpeg").release(); }

// Drives any of the audio decoders through their common interface. Output is measured in samples,
// so the sum does not depend on the order in which several threads got their units in.
template <class I>
Totals_t AudioDecoder(std::string const& name, std::vector<Oru::AudioAccessUnit> const& units, int cycles,
                      Watchdog& watchdog) {
  Driver_t<Oru::AudioDecoder, Oru::AudioAccessUnit, Oru::Sound> driver;
  driver.name = name;
  driver.create = [] { return Create<I>(); };
  driver.configure = [](Oru::AudioDecoder&) {};
  driver.put = [](Oru::AudioDecoder& decoder, Oru::AudioAccessUnit const& unit) { decoder.PutAu(unit); };
  driver.drain = [](Oru::AudioDecoder& decoder) { decoder.Drain(); };
  driver.subscribe = [](Oru::AudioDecoder& decoder, Tz::CFunctor<void(Oru::Sound const&)> const& functor) {
    decoder.Subscribe(functor);
  };
  driver.unsubscribe = [](Oru::AudioDecoder& decoder, Tz::CFunctor<void(Oru::Sound const&)> const& functor) {
    decoder.Unsubscribe(functor);
  };
  driver.measure = [](Oru::Sound const& sound) { return sound.GetSampleCount(); };
  driver.serial = units;
  driver.parallel = units; // every frame decodes on its own
  driver.invalid = Oru::AudioAccessUnit();
  return Stress(driver, cycles, watchdog);
}

// Drives any of the audio encoders, counting one per unit delivered. There is no parallel input,
// so cycles with two or three threads hand the sounds on in turns.
template <class I>
Totals_t AudioEncoder(std::string const& name, Oru::AudioEncoder::Profile_e profile, int cycles, Watchdog& watchdog) {
  Driver_t<Oru::AudioEncoder, Oru::Sound, Oru::AudioAccessUnit> driver;
  driver.name = name;
  driver.create = [] { return Create<I>(); };
  driver.configure = [profile](Oru::AudioEncoder& encoder) {
    Oru::AudioEncoder::Config_t config;
    config.profile = profile;
    encoder.Configure(config);
  };
  driver.put = [](Oru::AudioEncoder& encoder, Oru::Sound const& sound) { encoder.PutSound(sound); };
  driver.drain = [](Oru::AudioEncoder& encoder) { encoder.Drain(); };
  driver.subscribe = [](Oru::AudioEncoder& encoder, Tz::CFunctor<void(Oru::AudioAccessUnit const&)> const& functor) {
    encoder.Subscribe(functor);
  };
  driver.unsubscribe = [](Oru::AudioEncoder& encoder, Tz::CFunctor<void(Oru::AudioAccessUnit const&)> const& functor) {
    encoder.Unsubscribe(functor);
  };
  driver.measure = [](Oru::AudioAccessUnit const&) { return uint64_t{1}; };
  // 48 sounds of 1000 samples make 48000, which is no multiple of the 1024 samples of an AAC
  // frame. The last frame is only partly filled when the drain comes, so a drain that dropped the
  // rest would show.
  driver.serial = Sounds(48);
  driver.takeTurns = true; // a sound stream has an order
  driver.invalid = Oru::Sound();
  return Stress(driver, cycles, watchdog);
}

// With neither parallel input nor turns, every cycle puts from one thread. The cycles that would
// destroy the component in its callback become plain drained ones, because the callback would wait
// for the very thread it runs on.
Totals_t SampleRateConverter(int cycles, Watchdog& watchdog) {
  using Converter = Oru::SoundSampleRateConverter;
  Driver_t<Converter, Oru::Sound, Oru::Sound> driver;
  driver.name = "SoundSampleRateConverter";
  driver.create = [] { return Create<Converter>(); };
  driver.configure = [](Converter& converter) { converter.ConfigureOutput(44100); };
  driver.put = [](Converter& converter, Oru::Sound const& sound) { converter.PutSound(sound); };
  driver.drain = [](Converter& converter) { converter.Drain(); };
  driver.subscribe = [](Converter& converter, Tz::CFunctor<void(Oru::Sound const&)> const& functor) {
    converter.Subscribe(functor);
  };
  driver.unsubscribe = [](Converter& converter, Tz::CFunctor<void(Oru::Sound const&)> const& functor) {
    converter.Unsubscribe(functor);
  };
  // Counted in samples, so it makes no difference into how many sounds the converted output is
  // divided.
  driver.measure = [](Oru::Sound const& sound) { return sound.GetSampleCount(); };
  driver.serial = Sounds(48);
  driver.invalid = Oru::Sound();    // passed on as it is: no samples
  driver.putConcurrently = false;   // it converts on the caller's thread
  driver.destroyInCallback = false; // its callbacks run inside PutSound
  return Stress(driver, cycles, watchdog);
}

// Drives any of the video decoders. The serial units may depend on each other and go in from one
// thread; the parallel ones must each decode alone, since several threads put them in no fixed
// order. Every picture counts as one output.
template <class I>
Totals_t VideoDecoder(std::string const& name, std::vector<Oru::VideoAccessUnit> const& serial,
                      std::vector<Oru::VideoAccessUnit> const& parallel, int64_t threadCount, int cycles,
                      Watchdog& watchdog) {
  Driver_t<Oru::VideoDecoder, Oru::VideoAccessUnit, Oru::Picture> driver;
  driver.name = name;
  driver.create = [] { return Create<I>(); };
  driver.configure = [threadCount](Oru::VideoDecoder& decoder) {
    Oru::VideoDecoder::Config_t config;
    config.threadCount = threadCount;
    decoder.Configure(config);
  };
  driver.put = [](Oru::VideoDecoder& decoder, Oru::VideoAccessUnit const& unit) { decoder.PutAu(unit); };
  driver.drain = [](Oru::VideoDecoder& decoder) { decoder.Drain(); };
  driver.subscribe = [](Oru::VideoDecoder& decoder, Tz::CFunctor<void(Oru::Picture const&)> const& functor) {
    decoder.Subscribe(functor);
  };
  driver.unsubscribe = [](Oru::VideoDecoder& decoder, Tz::CFunctor<void(Oru::Picture const&)> const& functor) {
    decoder.Unsubscribe(functor);
  };
  driver.measure = [](Oru::Picture const&) { return uint64_t{1}; };
  driver.serial = serial;
  driver.parallel = parallel;
  driver.invalid = Oru::VideoAccessUnit();
  return Stress(driver, cycles, watchdog);
}

// Drives any of the video encoders with the same settings and pictures, counting one per unit
// delivered.
template <class I> Totals_t VideoEncoder(std::string const& name, int cycles, Watchdog& watchdog) {
  Driver_t<Oru::VideoEncoder, Oru::Picture, Oru::VideoAccessUnit> driver;
  driver.name = name;
  driver.create = [] { return Create<I>(); };
  driver.configure = [](Oru::VideoEncoder& encoder) {
    Oru::VideoEncoder::VideoEncoderConfig_t config;
    config.threadCount = 2;
    config.gopSize = 12;
    config.bitRate = 1000000;
    config.maxBitRate = 1000000;
    encoder.Configure(config);
  };
  driver.put = [](Oru::VideoEncoder& encoder, Oru::Picture const& picture) { encoder.PutPicture(picture); };
  driver.drain = [](Oru::VideoEncoder& encoder) { encoder.Drain(); };
  driver.subscribe = [](Oru::VideoEncoder& encoder, Tz::CFunctor<void(Oru::VideoAccessUnit const&)> const& functor) {
    encoder.Subscribe(functor);
  };
  driver.unsubscribe = [](Oru::VideoEncoder& encoder, Tz::CFunctor<void(Oru::VideoAccessUnit const&)> const& functor) {
    encoder.Unsubscribe(functor);
  };
  driver.measure = [](Oru::VideoAccessUnit const&) { return uint64_t{1}; };
  // Enough pictures for output to flow past the AVC encoder's look-ahead
  // before the drain.
  driver.serial = Pictures(80, Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE);
  // Keeps the destroy point between 1 and 4 units: cycles 3, 8, 13 and 18 destroy at units 4, 1, 2
  // and 3. Half the reference could lie beyond what an encoder delivers before its drain, and a
  // cycle destroyed in its callback is never drained.
  driver.destroyWithin = 4;
  driver.takeTurns = true;               // a picture stream has an order
  driver.concurrentDrainAllowed = false; // a drain ends the stream until Start
  driver.invalid = Oru::Picture();
  return Stress(driver, cycles, watchdog);
}

// This driver has no drain function, so RunCycle waits until the known number of pictures has
// arrived.
Totals_t PicDecoder(int cycles, Watchdog& watchdog) {
  Driver_t<Oru::PicDecoder, Oru::VideoAccessUnit, Oru::Picture> driver;
  driver.name = "PicDecoder";
  driver.create = [] { return Create<Oru::PicDecoder>(); };
  driver.configure = [](Oru::PicDecoder& decoder) {
    Oru::PicDecoder::Config_t config;
    config.imageType = Oru::PicDecoder::IMAGE_PNG;
    decoder.Configure(config);
  };
  driver.put = [](Oru::PicDecoder& decoder, Oru::VideoAccessUnit const& unit) { decoder.PutAu(unit); };
  driver.subscribe = [](Oru::PicDecoder& decoder, Tz::CFunctor<void(Oru::Picture const&)> const& functor) {
    decoder.Subscribe(functor);
  };
  driver.unsubscribe = [](Oru::PicDecoder& decoder, Tz::CFunctor<void(Oru::Picture const&)> const& functor) {
    decoder.Unsubscribe(functor);
  };
  driver.measure = [](Oru::Picture const&) { return uint64_t{1}; };
  driver.serial =
      StillUnits(OruTest::Fixture("stress-rgba-176x144.png", {"-f", "lavfi", "-i", "testsrc2=size=176x144", "-frames:v",
                                                              "1", "-pix_fmt", "rgba", "-c:v", "png", "-f", "image2"}),
                 8);
  // Needed even for the reference cycle, which would otherwise wait for nothing and could read the
  // count too early.
  driver.serialOutput = driver.serial.size(); // one picture each
  driver.putConcurrently = false;             // it decodes on the caller's thread
  return Stress(driver, cycles, watchdog);
}

template <class I>
Totals_t PictureProcessor(std::string const& name, std::function<void(I&)> configure,
                          std::vector<Oru::Picture> const& serial, std::vector<Oru::Picture> const& parallel,
                          size_t destroySlack, int cycles, Watchdog& watchdog) {
  Driver_t<I, Oru::Picture, Oru::Picture> driver;
  driver.name = name;
  driver.create = [] { return Create<I>(); };
  driver.configure = std::move(configure);
  driver.put = [](I& processor, Oru::Picture const& picture) { processor.PutPicture(picture); };
  driver.drain = [](I& processor) { processor.Drain(); };
  driver.subscribe = [](I& processor, Tz::CFunctor<void(Oru::Picture const&)> const& functor) {
    processor.Subscribe(functor);
  };
  driver.unsubscribe = [](I& processor, Tz::CFunctor<void(Oru::Picture const&)> const& functor) {
    processor.Unsubscribe(functor);
  };
  driver.measure = [](Oru::Picture const&) { return uint64_t{1}; };
  driver.serial = serial;
  driver.parallel = parallel;
  // Takes effect only when the parallel input is empty; otherwise cycles with several threads put
  // the parallel input at once.
  driver.takeTurns = true;
  driver.destroySlack = destroySlack;
  driver.invalid = Oru::Picture();
  return Stress(driver, cycles, watchdog);
}

// The ciphers work on the caller's thread and call nobody: a cycle encrypts
// and decrypts buffers and checks that every buffer comes back.
template <class I>
Totals_t Cipher(std::string const& name, uint32_t keyBits, size_t block, int cycles, Watchdog& watchdog) {
  Totals_t totals;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    watchdog.Begin(name, cycle);
    // A new cipher object for every cycle, so its creation and destruction are exercised along
    // with the encryption.
    std::unique_ptr<I> cipher(Create<I>());
    typename I::Config_t config;
    config.keyBits = keyBits;
    config.key = Tz::CSlice<unsigned char>::Allocate(keyBits / 8);
    config.iv = Tz::CSlice<unsigned char>::Allocate(block);
    for (size_t i = 0; i < keyBits / 8; ++i) {
      // The key changes with the cycle, as the IV does below, so successive cycles do not repeat
      // the same encryption. Even cycles use CBC and odd ones ECB.
      config.key.GetData()[i] = static_cast<unsigned char>(i * 31 + static_cast<size_t>(cycle));
    }
    std::memset(config.iv.GetData(), cycle & 0xFF, block);
    config.mode = cycle % 2 == 0 ? Oru::CipherMode_e::CBC : Oru::CipherMode_e::ECB;
    watchdog.Phase("put");
    uint64_t back = 0;
    for (unsigned n = 0; n < 16; ++n) {
      // Buffers grow from 1 to 16 blocks and are always whole blocks, so no padding is involved.
      auto buffer = Tz::CSlice<unsigned char>::Allocate(block * (1 + n));
      for (size_t i = 0; i < buffer.GetSize(); ++i) {
        buffer.GetData()[i] = static_cast<unsigned char>(i + n);
      }
      Bytes const original(buffer.begin(), buffer.end());
      // Configured again before decrypting, so that the decryption starts from the same key and IV
      // as the encryption did and not from whatever state the encryption left. A failing step ends
      // the chain, and the buffer then does not count as recovered.
      bool const ok =
          cipher->Configure(config) && cipher->Encrypt(buffer) && cipher->Configure(config) && cipher->Decrypt(buffer);
      back += ok && Bytes(buffer.begin(), buffer.end()) == original ? 1 : 0;
    }
    totals.inputs += 16;
    totals.outputs += back;
    if (back != 16) {
      ++totals.mismatches;
      totals.failures.push_back(name + " cycle " + std::to_string(cycle) + ": " + std::to_string(16 - back) +
                                " buffers did not decrypt to what was encrypted");
    }
    watchdog.Phase("destroy");
    auto const start = Clock::now();
    cipher.reset();
    totals.destroyMs.push_back(MsSince(start));
    ++totals.cycles;
    ++totals.drained;
    watchdog.End();
  }
  return totals;
}

// One step of a subtitle chain: a subtitle unit (maybe none), then a picture.
struct SubtitleStep_t {
  // Both go into one item because a driver puts one item per call. The subtitle is put before the
  // picture of the same time, so it is already there when that picture is overlaid.
  bool hasSubtitle = false;
  Oru::SubtitlePesData_t subtitle;
  Oru::Picture picture;
};

Totals_t SubtitleOverlay(int cycles, Watchdog& watchdog) {
  using Overlay = Oru::SubtitleOverlay;
  Driver_t<Overlay, SubtitleStep_t, Oru::Picture> driver;
  driver.name = "SubtitleOverlay";
  driver.create = [] { return Create<Overlay>(); };
  driver.configure = [](Overlay& overlay) {
    Oru::SubtitleOverlayInfo_t info;
    info.subtitleType = Oru::SubtitleOverlayInfo_t::SUBTITLE_TYPE_DVB;
    overlay.SetSubtitleInfo(info);
  };
  driver.put = [](Overlay& overlay, SubtitleStep_t const& step) {
    if (step.hasSubtitle) {
      overlay.PutSubtitle(step.subtitle);
    }
    overlay.OverlayPicture(step.picture);
  };
  driver.drain = [](Overlay& overlay) { overlay.Drain(); };
  driver.subscribe = [](Overlay& overlay, Tz::CFunctor<void(Oru::Picture const&)> const& functor) {
    overlay.Subscribe(functor);
  };
  driver.unsubscribe = [](Overlay& overlay, Tz::CFunctor<void(Oru::Picture const&)> const& functor) {
    overlay.Unsubscribe(functor);
  };
  driver.measure = [](Oru::Picture const&) { return uint64_t{1}; };
  // 720x576 pictures at 25 per second; a DVB box shown for 400 ms every 10 pictures.
  PictureTest::RawFormat_t const format{720, 576, Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P};
  Bytes const raw(720 * 576 * 3 / 2, 0x60);
  // Pictures 0, 10 and 20 bring a new box at times 90000, 126000 and 162000. Ten pictures of 40 ms
  // last 400 ms, so each box is shown until the next one comes.
  for (unsigned n = 0; n < 24; ++n) {
    SubtitleStep_t step;
    int64_t const pts = 90000 + static_cast<int64_t>(n) * 3600;
    if (n % 10 == 0) {
      auto const box =
          OruFixtures::MakeBoxBitmap(160 + 20 * static_cast<int>(n), 440, 300, 60, 0xFFFFFFFFu, 0xC0202080u);
      OruFixtures::Bytes field{0x20, 0x00};
      OruFixtures::Bytes const segments = OruFixtures::EncodeDvbSubtitle(720, 576, {box}, 400);
      field.insert(field.end(), segments.begin(), segments.end());
      field.push_back(0xFF);
      auto slice = Tz::CSlice<unsigned char>::Allocate(field.size());
      std::copy(field.begin(), field.end(), slice.GetData());
      step.hasSubtitle = true;
      step.subtitle.au = Oru::AccessUnit(slice, Oru::Pcr(pts, 0), Oru::Pcr(pts, 0));
    }
    step.picture = PictureTest::MakePicture(format, raw, pts);
    driver.serial.push_back(step);
  }
  driver.putConcurrently = false; // subtitles and pictures go in stream order from one thread
  return Stress(driver, cycles, watchdog);
}

// The URL container reads a file again and again; a cycle runs until it has
// delivered at least the units of one reading (sometimes destroyed from the
// unit callback on its reading thread after a few), then stops and goes.
Totals_t UrlContainer(int cycles, Watchdog& watchdog) {
  std::string const path =
      OruTest::Fixture("stress-url-h264-aac.ts", {"-f",   "lavfi", "-i",   "testsrc2=size=176x144:rate=25",
                                                  "-f",   "lavfi", "-i",   TONES,
                                                  "-t",   "1",     "-map", "0:v",
                                                  "-map", "1:a",   "-c:v", "libx264",
                                                  "-bf",  "2",     "-c:a", "aac",
                                                  "-f",   "mpegts"});
  // The units of one reading, counted with the host's own demuxer and not with the container. If
  // the file cannot be opened this stays 0, which is reported as a mismatch after the cycles.
  uint64_t reference = 0;
  {
    OruHost::HostDemuxer demuxer;
    OruHost::HostDemuxer::Unit_t unit;
    if (demuxer.Open(path)) {
      while (demuxer.Read(unit)) {
        ++reference;
      }
    }
  }
  Totals_t totals;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    watchdog.Begin("UrlContainer", cycle);
    struct State_t {
      std::mutex lock;
      std::condition_variable changed;
      Oru::UrlContainer* container = nullptr;
      uint64_t units = 0;
      uint64_t destroyAt = 0;
      bool destroyed = false;
      double destroyMs = 0;
    };
    auto state = std::make_shared<State_t>();
    bool const destroyInCallback = cycle % 4 == 3;
    // Every fourth cycle, starting with cycle 3, destroys the container at a varying unit: with
    // more than 7 units in the file, cycle 3 does it at unit 4 and cycle 7 at unit 8.
    state->destroyAt = destroyInCallback ? 1 + static_cast<uint64_t>(cycle) % std::max<uint64_t>(1, reference) : 0;
    state->container = Create<Oru::UrlContainer>();
    // The host's own pointer, because the callback sets the one in the state to null before it
    // deletes the container.
    Oru::UrlContainer* const container = state->container;
    std::weak_ptr<State_t> weak = state;
    auto const onAu =
        Oru::UrlContainer::AuFunctor_t::FromCallable([weak](unsigned int, unsigned int, Oru::AccessUnit const&) {
          auto const shared = weak.lock();
          if (!shared) {
            return;
          }
          std::unique_lock<std::mutex> guard(shared->lock);
          ++shared->units;
          // Units are counted under the lock, so exactly one call sees the count equal to
          // destroyAt. The lock is released for the delete and taken again to publish the time and
          // the flag together.
          if (shared->destroyAt != 0 && shared->units == shared->destroyAt) {
            Oru::UrlContainer* const doomed = std::exchange(shared->container, nullptr);
            guard.unlock();
            auto const start = Clock::now();
            delete doomed;
            double const took = MsSince(start);
            guard.lock();
            shared->destroyMs = took;
            shared->destroyed = true;
          }
          // Sent for every unit, since a cycle that is not destroyed in its callback waits for the
          // count and not for the flag.
          shared->changed.notify_all();
        });
    auto const onMap =
        Oru::UrlContainer::ProgramMapFunctor_t::FromCallable([](Oru::MediaContainer::ProgramMap_t const&) {});
    watchdog.Phase("configure");
    // Both subscriptions are made before the container starts, so the first units are counted as
    // well.
    container->SubscribeProgramMap(onMap);
    container->SubscribeAu(onAu);
    watchdog.Phase("put");
    container->Start();
    container->SetUrl(path);
    std::unique_lock<std::mutex> guard(state->lock);
    if (destroyInCallback) {
      watchdog.Phase("destroy in callback");
      state->changed.wait(guard, [&] { return state->destroyed; });
      totals.destroyMs.push_back(state->destroyMs);
      ++totals.callbackDestroys;
      totals.outputs += state->units;
      guard.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      watchdog.Phase("drain");
      // The container begins the file again at its end, so the count may pass the reference before
      // the host wakes; at least one full reading is what is required.
      state->changed.wait(guard, [&] { return state->units >= reference; });
      // The unit callback needs this lock. Holding it while stopping, unsubscribing or deleting
      // could block the reading thread that those calls may have to wait for.
      guard.unlock();
      watchdog.Phase("unsubscribe");
      container->Stop();
      container->UnsubscribeAu(onAu);
      container->UnsubscribeProgramMap(onMap);
      watchdog.Phase("destroy");
      auto const start = Clock::now();
      delete container;
      totals.destroyMs.push_back(MsSince(start));
      // Locked again for reading the count, which the callback changes under the same lock.
      guard.lock();
      totals.outputs += state->units;
      ++totals.drained;
    }
    totals.inputs += reference;
    ++totals.cycles;
    watchdog.End();
  }
  if (reference == 0) {
    ++totals.mismatches;
    totals.failures.push_back("UrlContainer: the fixture has no units");
  }
  return totals;
}

// Tags of an FLV file (audio and video, sequence headers included); -1 when
// it is no FLV file.
int64_t CountFlvTags(std::string const& path) {
  // Walks the tags from header to header without looking into their data, and counts those of type
  // 8 (audio) and 9 (video). Script tags are stepped over.
  Bytes const file = OruTest::ReadFile(path);
  // 13 bytes are the 9-byte file header and the 4-byte size field that comes before the first tag.
  if (file.size() < 13 || file[0] != 'F' || file[1] != 'L' || file[2] != 'V') {
    return -1;
  }
  // The header states its own length in bytes 5 to 8, highest byte first. With the usual 9, the
  // first tag starts at 9 + 4 = 13.
  size_t offset = (static_cast<size_t>(file[5]) << 24 | static_cast<size_t>(file[6]) << 16 |
                   static_cast<size_t>(file[7]) << 8 | file[8]) +
                  4;
  int64_t tags = 0;
  while (offset + 11 <= file.size()) {
    size_t const dataSize =
        static_cast<size_t>(file[offset + 1]) << 16 | static_cast<size_t>(file[offset + 2]) << 8 | file[offset + 3];
    tags += file[offset] == 8 || file[offset] == 9 ? 1 : 0;
    // A tag is 11 bytes of header, its data and a 4-byte size field, so 100 bytes of data move the
    // offset on by 115.
    offset += 11 + dataSize + 4;
  }
  return tags;
}

// The RTMP output publishing a transport stream into an FLV file: a cycle
// sends every packet (from 1 to 3 threads taking turns), flushes and
// destroys it; the file must hold the tags of a single-threaded reference.
Totals_t RtmpOutput(int cycles, Watchdog& watchdog) {
  // The same fixture name and arguments as in UrlContainer. A change to one has to be made in the
  // other, or a single name would stand for two different streams.
  Bytes const ts = OruTest::ReadFile(
      OruTest::Fixture("stress-url-h264-aac.ts", {"-f",   "lavfi", "-i",   "testsrc2=size=176x144:rate=25",
                                                  "-f",   "lavfi", "-i",   TONES,
                                                  "-t",   "1",     "-map", "0:v",
                                                  "-map", "1:a",   "-c:v", "libx264",
                                                  "-bf",  "2",     "-c:a", "aac",
                                                  "-f",   "mpegts"}));
  // The process id keeps test programs that run at the same time from writing to each other's
  // file.
  std::string const path = OruTest::FixtureDirectory() + "/stress-rtmp-" + std::to_string(getpid()) + ".flv";
  size_t const packets = ts.size() / Oru::TsPacket::SIZE;
  Totals_t totals;
  int64_t reference = -1;
  // Cycle -1 is the reference: it sends from one thread, and only its number of tags is kept.
  for (int cycle = -1; cycle < cycles; ++cycle) {
    watchdog.Begin("RtmpOutput", cycle);
    // Without this, a cycle that wrote nothing could be judged by the file of the cycle before it.
    std::remove(path.c_str());
    std::unique_ptr<Oru::RtmpOutput> output(Create<Oru::RtmpOutput>());
    watchdog.Phase("configure");
    output->Configure({path, "", "", ""});
    watchdog.Phase("put");
    unsigned const threads = cycle < 0 ? 1 : 1 + static_cast<unsigned>(cycle % 3);
    std::mutex turn;
    size_t next = 0;
    std::vector<std::thread> senders;
    for (unsigned t = 0; t < threads; ++t) {
      senders.emplace_back([&] {
        for (;;) {
          // Held while the packet is sent, so packets arrive in stream order whichever thread
          // sends them.
          std::lock_guard<std::mutex> guard(turn);
          if (next == packets) {
            break;
          }
          output->SendPacket(Oru::TsPacket(ts.data() + next++ * Oru::TsPacket::SIZE));
        }
      });
    }
    for (auto& sender : senders) {
      sender.join();
    }
    watchdog.Phase("drain");
    bool const flushed = output->Flush(10000);
    watchdog.Phase("destroy");
    auto const start = Clock::now();
    output.reset();
    double const took = MsSince(start);
    // Counted after the output is destroyed, so anything it writes while closing is included.
    int64_t const tags = CountFlvTags(path);
    watchdog.End();
    if (cycle < 0) {
      reference = tags;
      continue;
    }
    totals.destroyMs.push_back(took);
    totals.inputs += packets;
    // CountFlvTags gives -1 for a file that is no FLV file; as an unsigned number that would
    // become a huge total.
    totals.outputs += static_cast<uint64_t>(std::max<int64_t>(tags, 0));
    ++totals.cycles;
    ++totals.drained;
    // A reference without tags fails every cycle, since equal counts would then prove nothing.
    if (!flushed || tags != reference || reference <= 0) {
      ++totals.mismatches;
      totals.failures.push_back("RtmpOutput cycle " + std::to_string(cycle) + " (" + std::to_string(threads) +
                                " threads): " + std::to_string(tags) + " tags, reference " + std::to_string(reference) +
                                (flushed ? "" : ", not flushed"));
    }
  }
  std::remove(path.c_str());
  return totals;
}

// ---------------------------------------------------------------- main

struct Component_t {
  std::string name;
  std::function<Totals_t(int cycles, Watchdog& watchdog)> run;
};

// Lists the components in the order in which they run. The lambdas prepare their input only when
// called, so printing the names with --list makes no fixtures.
std::vector<Component_t> Components() {
  std::vector<Component_t> components;
  // Shared by the first two decoders, which read the same file: one asks the demuxer for raw AAC,
  // the other takes the units as they are.
  auto const adts = [] {
    return OruTest::Fixture("stress-adts-48000-stereo.aac",
                            {"-f", "lavfi", "-i", TONES, "-c:a", "aac", "-b:a", "128k", "-f", "adts"});
  };
  components.push_back({"AacDecoder", [adts](int cycles, Watchdog& watchdog) {
                          OruHost::HostDemuxer::Options_t options;
                          options.rawAac = true;
                          return AudioDecoder<Oru::AacDecoder>(
                              "AacDecoder", OruHost::HostDemuxer::ReadAudio(adts(), options), cycles, watchdog);
                        }});
  components.push_back({"AdtsDecoder", [adts](int cycles, Watchdog& watchdog) {
                          return AudioDecoder<Oru::AdtsDecoder>("AdtsDecoder", OruHost::HostDemuxer::ReadAudio(adts()),
                                                                cycles, watchdog);
                        }});
  components.push_back({"LoasDecoder", [](int cycles, Watchdog& watchdog) {
                          // The configuration in every frame, so that any frame decodes first.
                          return AudioDecoder<Oru::LoasDecoder>(
                              "LoasDecoder",
                              AudioUnits("stress-loas-48000-stereo.latm", {"-f", "lavfi", "-i", TONES, "-c:a", "aac",
                                                                           "-smc-interval", "1", "-f", "latm"}),
                              cycles, watchdog);
                        }});
  components.push_back({"Mpeg2AudioDecoder", [](int cycles, Watchdog& watchdog) {
                          return AudioDecoder<Oru::Mpeg2AudioDecoder>(
                              "Mpeg2AudioDecoder",
                              AudioUnits("stress-mp2-48000-stereo.mp2",
                                         {"-f", "lavfi", "-i", TONES, "-c:a", "mp2", "-b:a", "192k", "-f", "mp2"}),
                              cycles, watchdog);
                        }});
  components.push_back({"AacEncoder", [](int cycles, Watchdog& watchdog) {
                          return AudioEncoder<Oru::AacEncoder>("AacEncoder", Oru::AudioEncoder::PROFILE_AAC_LC, cycles,
                                                               watchdog);
                        }});
  components.push_back({"AacMainEncoder", [](int cycles, Watchdog& watchdog) {
                          return AudioEncoder<Oru::AacMainEncoder>(
                              "AacMainEncoder", Oru::AudioEncoder::PROFILE_AAC_MAIN, cycles, watchdog);
                        }});
  components.push_back({"AdtsEncoder", [](int cycles, Watchdog& watchdog) {
                          return AudioEncoder<Oru::AdtsEncoder>("AdtsEncoder", Oru::AudioEncoder::PROFILE_AAC_LC,
                                                                cycles, watchdog);
                        }});
  components.push_back({"LoasEncoder", [](int cycles, Watchdog& watchdog) {
                          return AudioEncoder<Oru::LoasEncoder>("LoasEncoder", Oru::AudioEncoder::PROFILE_AAC_LC,
                                                                cycles, watchdog);
                        }});
  components.push_back({"SoundSampleRateConverter", &SampleRateConverter});
  // One stream with B frames for the serial input and one of intra pictures for the parallel
  // input, under different fixture names because their contents differ.
  components.push_back({"AvcDecoder", [](int cycles, Watchdog& watchdog) {
                          return VideoDecoder<Oru::AvcDecoder>(
                              "AvcDecoder", VideoUnits("stress-avc-gop.ts", VideoArguments({"-c:v", "libx264"}, false)),
                              VideoUnits("stress-avc-intra.ts", VideoArguments({"-c:v", "libx264"}, true)), 4, cycles,
                              watchdog);
                        }});
  components.push_back(
      {"Mpeg2VideoDecoder", [](int cycles, Watchdog& watchdog) {
         return VideoDecoder<Oru::Mpeg2VideoDecoder>(
             "Mpeg2VideoDecoder", VideoUnits("stress-mpeg2-gop.ts", VideoArguments({"-c:v", "mpeg2video"}, false)),
             VideoUnits("stress-mpeg2-intra.ts", VideoArguments({"-c:v", "mpeg2video"}, true)), 2, cycles, watchdog);
       }});
  components.push_back({"HevcDecoder", [](int cycles, Watchdog& watchdog) {
                          std::vector<std::string> const codec = {"-c:v", "libx265", "-x265-params", "log-level=error"};
                          return VideoDecoder<Oru::HevcDecoder>(
                              "HevcDecoder", VideoUnits("stress-hevc-gop.ts", VideoArguments(codec, false)),
                              VideoUnits("stress-hevc-intra.ts", VideoArguments(codec, true)), 2, cycles, watchdog);
                        }});
  components.push_back({"Jpeg2000Decoder", [](int cycles, Watchdog& watchdog) {
                          auto const units = Jpeg2000Units();
                          return VideoDecoder<Oru::Jpeg2000Decoder>("Jpeg2000Decoder", units, units, 2, cycles,
                                                                    watchdog);
                        }});
  components.push_back({"PicDecoder", &PicDecoder});
  components.push_back({"AvcEncoder", [](int cycles, Watchdog& watchdog) {
                          return VideoEncoder<Oru::AvcEncoder>("AvcEncoder", cycles, watchdog);
                        }});
  components.push_back({"Mpeg2VideoEncoder", [](int cycles, Watchdog& watchdog) {
                          return VideoEncoder<Oru::Mpeg2VideoEncoder>("Mpeg2VideoEncoder", cycles, watchdog);
                        }});
  components.push_back({"JpegEncoder", [](int cycles, Watchdog& watchdog) {
                          return VideoEncoder<Oru::JpegEncoder>("JpegEncoder", cycles, watchdog);
                        }});
  // The parallel input is left empty, so several threads take turns and the pictures arrive in
  // order. SIZE_MAX leaves the input of a cycle destroyed in its callback uncut.
  components.push_back({"PictureDeinterlacer", [](int cycles, Watchdog& watchdog) {
                          return PictureProcessor<Oru::PictureDeinterlacer>(
                              "PictureDeinterlacer", [](Oru::PictureDeinterlacer&) {},
                              Pictures(12, Oru::PictureInfo_t::SCAN_TYPE_INTERLACED), {}, SIZE_MAX, cycles, watchdog);
                        }});
  components.push_back({"PictureScaler", [](int cycles, Watchdog& watchdog) {
                          // The pictures are scaled independently of each other, so the same list
                          // serves as serial and as parallel input.
                          auto const pictures = Pictures(12, Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE);
                          return PictureProcessor<Oru::PictureScaler>(
                              "PictureScaler",
                              [](Oru::PictureScaler& scaler) {
                                scaler.ConfigureOutput(
                                    320, 240,
                                    Oru::PictureInfo_t::PixelFormat_t{Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, false},
                                    Oru::PictureScaler::SCALING_MODE_LETTERBOX);
                              },
                              // PutPicture waits for a free job, and the job being
                              // delivered holds one.
                              pictures, pictures, FfmpegPictureScaler::MAX_JOBS - 1, cycles, watchdog);
                        }});
  components.push_back({"SubtitleOverlay", &SubtitleOverlay});
  components.push_back({"UrlContainer", &UrlContainer});
  components.push_back({"RtmpOutput", &RtmpOutput});
  components.push_back({"AesCrypto", [](int cycles, Watchdog& watchdog) {
                          return Cipher<Oru::AesCrypto>("AesCrypto", 128, 16, cycles, watchdog);
                        }});
  // 192 key bits are 24 bytes, the three 8-byte keys of triple DES, and the block is 8 bytes.
  components.push_back({"DesCrypto", [](int cycles, Watchdog& watchdog) {
                          return Cipher<Oru::DesCrypto>("DesCrypto", 192, 8, cycles, watchdog);
                        }});
  return components;
}

// Empty pieces are dropped, so "A,,B" gives A and B. Spaces are kept, and main compares names
// whole and with their letter case.
std::set<std::string> SplitNames(std::string const& list) {
  std::set<std::string> names;
  std::stringstream stream(list);
  std::string name;
  while (std::getline(stream, name, ',')) {
    if (!name.empty()) {
      names.insert(name);
    }
  }
  return names;
}

} // namespace

int main(int argc, char** argv) {
  int cycles = 100;
  int watchdogSeconds = 60;
  std::set<std::string> only;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    std::string const argument = argv[i];
    // An option that needs a value but stands last fails this test and ends in the usage message
    // with status 2.
    if (argument == "--cycles" && i + 1 < argc) {
      cycles = std::atoi(argv[++i]);
    } else if (argument == "--watchdog" && i + 1 < argc) {
      watchdogSeconds = std::atoi(argv[++i]);
    } else if (argument == "--only" && i + 1 < argc) {
      only = SplitNames(argv[++i]);
    } else if (argument == "--list") {
      list = true;
    } else {
      std::fprintf(stderr, "usage: %s [--cycles N] [--watchdog SECONDS] [--only NAME[,NAME...]] [--list]\n", argv[0]);
      return 2;
    }
  }
  InitializePlugin();
  // The plug-in's lines (bad input is not expected here) are counted, not shown.
  std::mutex linesLock;
  std::vector<std::string> lines;
  // Components may log from their own threads, so the lines are collected under a lock. The sink
  // refers to local variables of main.
  Tz::SetLogSink([&](std::string const& line) {
    std::lock_guard<std::mutex> guard(linesLock);
    lines.push_back(line);
  });

  std::vector<Component_t> const components = Components();
  if (list) {
    for (auto const& component : components) {
      std::printf("%s\n", component.name.c_str());
    }
    return 0;
  }
  // Created after the --list exit, and one for the whole run: each cycle arms it with Begin and
  // disarms it with End.
  Watchdog watchdog(watchdogSeconds);
  int failed = 0;
  for (auto const& component : components) {
    if (!only.empty() && only.count(component.name) == 0) {
      continue;
    }
    Totals_t const totals = component.run(cycles, watchdog);
    Report(component.name, totals);
    // Counts components and not single mismatches; one component with a mismatch is enough for
    // exit status 1.
    failed += totals.mismatches > 0 ? 1 : 0;
  }
  // Removes the sink before the lock and the list it refers to go out of scope, and before the
  // lines are read below without the lock.
  Tz::SetLogSink({});
  std::printf("log lines of the plug-in: %zu\n", lines.size());
  for (size_t i = 0; i < lines.size() && i < 10; ++i) {
    std::printf("  %s\n", lines[i].c_str());
  }
  return failed == 0 ? 0 : 1;
}
