#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "Oru/Program.h"
#include "Tz/CFunctor.h"

// The program-map subscribers of a container, shared with the events that
// deliver maps to them. A subscriber is called only while it is subscribed:
// Unsubscribe() returns after a call of it that runs on another thread has
// ended, and no call of it starts afterwards. A subscriber may subscribe or
// unsubscribe (itself or another) from inside its call.
class ProgramMapSubscribers {
public:
  using ProgramMap_t = std::map<unsigned int, Oru::Program>;
  using Functor_t = Tz::CFunctor<void(ProgramMap_t const&)>;

  // Adds a subscriber after the others; returns the id of its entry.
  uint64_t Subscribe(Functor_t const& functor);
  // Removes the first entry equal to `functor`; false when there is none.
  bool Unsubscribe(Functor_t const& functor);
  // Calls every current subscriber (only the entry `target` when given), the
  // first subscribed first, skipping those that leave meanwhile.
  void Deliver(ProgramMap_t const& map, std::optional<uint64_t> target);
  // Ends all delivery: removes every subscriber, waiting for a call that runs
  // on another thread.
  void Close();
  // Ends delivery without waiting: no call starts after this returns.
  void CloseWithoutWaiting() { m_closed.store(true); }

private:
  struct Entry_t {
    uint64_t id;
    Functor_t functor;
  };

  bool IsSubscribed(uint64_t id) const;

  std::recursive_mutex m_lock; // held while a subscriber is called
  std::vector<Entry_t> m_entries;
  uint64_t m_nextId = 1;
  std::atomic<bool> m_closed{false};
};
