#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "Tz/CFunctor.h"

namespace Tz {

// Runs functors at given times on one thread of its own.
class CSchedule {
public:
  struct Shared;

  // Handle of a scheduled event; Cancel() withdraws it. Copies share one event.
  class CEvent {
  public:
    CEvent() = default;
    // Withdraws the event; returns false if it already ran or was withdrawn.
    // When called while the event runs on another thread, returns once it ended.
    bool Cancel();
    bool IsValid() const { return static_cast<bool>(m_event); }

  private:
    friend class CSchedule;
    struct Event;
    std::shared_ptr<Event> m_event;
    std::shared_ptr<Shared> m_shared;
  };

  CSchedule();
  ~CSchedule();
  CSchedule(CSchedule const&) = delete;
  CSchedule& operator=(CSchedule const&) = delete;

  // Calls `action` once, `delayMs` milliseconds from now.
  CEvent Schedule(CFunctor<void()> const& action, uint64_t delayMs);

private:
  std::shared_ptr<Shared> m_shared;
  std::thread m_worker;
};

} // namespace Tz
