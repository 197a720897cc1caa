/*
 * Runs delayed actions on one worker thread, the earliest due first. Schedule files an event under
 * its due time and wakes the worker, which sleeps until the first entry is due. The lock in Shared
 * guards the map and the event states, and Shared is owned jointly by the scheduler, the worker
 * and the handles, so a handle can outlive the scheduler.
 */
#include "Tz/CSchedule.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "Tz/Time.h"

namespace Tz {

struct CSchedule::CEvent::Event {
  enum class State_e { PENDING, RUNNING, DONE, CANCELLED };
  CFunctor<void()> action;
  uint64_t due = 0;
  State_e state = State_e::PENDING;
};

struct CSchedule::Shared {
  std::mutex lock;
  std::condition_variable wake;
  std::multimap<uint64_t, std::shared_ptr<CEvent::Event>> pending;
  bool stop = false;
  std::thread::id worker;
};

bool CSchedule::CEvent::Cancel() {
  if (!m_event || !m_shared) {
    return false;
  }
  std::unique_lock<std::mutex> guard(m_shared->lock);
  switch (m_event->state) {
  case Event::State_e::PENDING: {
    auto range = m_shared->pending.equal_range(m_event->due);
    // Events may share a due time, so the right one is found by its pointer.
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == m_event) {
        m_shared->pending.erase(it);
        break;
      }
    }
    m_event->state = Event::State_e::CANCELLED;
    return true;
  }
  case Event::State_e::RUNNING:
    // An action that cancels its own event must not wait here, as it would wait for itself to end.
    if (std::this_thread::get_id() != m_shared->worker) {
      m_shared->wake.wait(guard, [&] { return m_event->state != Event::State_e::RUNNING; });
    }
    return false;
  default:
    return false;
  }
}

CSchedule::CSchedule() : m_shared(std::make_shared<Shared>()) {
  std::shared_ptr<Shared> shared = m_shared;
  std::thread worker([shared] {
    std::unique_lock<std::mutex> guard(shared->lock);
    while (!shared->stop) {
      if (shared->pending.empty()) {
        shared->wake.wait(guard);
        continue;
      }
      uint64_t const now = Time::GetTicks1M();
      auto first = shared->pending.begin();
      if (first->first > now) {
        shared->wake.wait_for(guard, std::chrono::microseconds(first->first - now));
        continue;
      }
      std::shared_ptr<CEvent::Event> event = first->second;
      // Once out of the map, the event can no longer be withdrawn; the RUNNING state tells Cancel
      // so.
      shared->pending.erase(first);
      event->state = CEvent::Event::State_e::RUNNING;
      guard.unlock();
      // Runs unlocked so that the action may schedule or cancel events.
      event->action();
      guard.lock();
      event->state = CEvent::Event::State_e::DONE;
      event->action = CFunctor<void()>();
      // Wakes any Cancel that waits for this action to end.
      shared->wake.notify_all();
    }
    shared->pending.clear();
  });
  m_shared->worker = worker.get_id();
  m_worker = std::move(worker);
}

CSchedule::~CSchedule() {
  {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    m_shared->stop = true;
  }
  m_shared->wake.notify_all();
  if (m_worker.joinable()) {
    // An action may destroy the scheduler; a thread cannot join itself, so it is detached and ends
    // by its own reference to Shared.
    if (m_worker.get_id() == std::this_thread::get_id()) {
      m_worker.detach();
    } else {
      m_worker.join();
    }
  }
}

CSchedule::CEvent CSchedule::Schedule(CFunctor<void()> const& action, uint64_t delayMs) {
  CEvent handle;
  handle.m_event = std::make_shared<CEvent::Event>();
  handle.m_event->action = action;
  handle.m_event->due = Time::GetTicks1M() + delayMs * 1000;
  handle.m_shared = m_shared;
  {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    m_shared->pending.emplace(handle.m_event->due, handle.m_event);
  }
  m_shared->wake.notify_all();
  return handle;
}

} // namespace Tz
