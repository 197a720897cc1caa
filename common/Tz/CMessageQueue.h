#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "Tz/CMutex.h"
#include "Tz/CSemaphore.h"

namespace Tz {

// Bounded FIFO between producers and one consumer. The semaphores carry all
// waiting; the lock is held only while a slot and the indices change. For
// pointer element types the queue owns nothing: whoever takes an item out
// frees it, and Clear() hands what is left to a release action.
template <typename T> class CMessageQueue {
public:
  static constexpr long WAIT_FOREVER = -1;

  explicit CMessageQueue(uint32_t capacity)
      : m_lock("CMessageQueue"), m_freeSlots(capacity), m_items(0), m_ring(new T[capacity]()), m_capacity(capacity) {}

  virtual ~CMessageQueue() = default;

  CMessageQueue(CMessageQueue const&) = delete;
  CMessageQueue& operator=(CMessageQueue const&) = delete;

  // Queues `item`, waiting at most `timeoutMs` for a free slot (forever when
  // negative). On failure the item is left untouched with the caller.
  template <typename U> bool Put(U&& item, long timeoutMs = WAIT_FOREVER) {
    bool const free = timeoutMs < 0 ? m_freeSlots.Wait() : m_freeSlots.Wait(static_cast<unsigned long>(timeoutMs));
    if (!free) {
      return false;
    }
    m_lock.Lock();
    m_ring[m_write] = std::forward<U>(item);
    m_write = (m_write + 1) % m_capacity;
    ++m_count;
    m_lock.Unlock();
    m_items.Signal();
    return true;
  }

  // Takes the oldest item, waiting without limit; false if the wait failed
  // (the consumer thread was cancelled).
  bool Get(T& item) {
    if (!m_items.Wait()) {
      return false;
    }
    Take(item);
    return true;
  }

  // Takes the oldest item, waiting at most `timeoutMs`.
  bool Get(T& item, unsigned long timeoutMs) {
    if (!m_items.Wait(timeoutMs)) {
      return false;
    }
    Take(item);
    return true;
  }

  // Takes the oldest item if there is one; never blocks.
  bool TryGet(T& item) {
    if (!m_items.TryWait()) {
      return false;
    }
    Take(item);
    return true;
  }

  uint32_t Count() {
    CAutoLock lock(m_lock);
    return m_count;
  }

  uint32_t GetCapacity() const { return m_capacity; }

  // Takes every queued item and passes it to `release`.
  template <typename F> void Clear(F&& release) {
    T item{};
    while (TryGet(item)) {
      release(item);
      item = T{};
    }
  }

private:
  void Take(T& item) {
    m_lock.Lock();
    item = std::exchange(m_ring[m_read], T{});
    m_read = (m_read + 1) % m_capacity;
    --m_count;
    m_lock.Unlock();
    m_freeSlots.Signal();
  }

  CMutex m_lock;
  CSemaphore m_freeSlots;
  CSemaphore m_items;
  std::unique_ptr<T[]> m_ring;
  uint32_t m_write = 0;
  uint32_t m_read = 0;
  uint32_t m_capacity;
  uint32_t m_count = 0;
};

} // namespace Tz
