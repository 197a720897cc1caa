#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "Tz/CMutex.h"
#include "Tz/CSemaphore.h"
#include "Tz/CThread.h"

namespace Tz {

// Bounded FIFO between producers and one consumer. The semaphores carry all
// waiting; the lock is held only while a producer fills a slot and moves the
// write index. For pointer element types the queue owns nothing: whoever
// takes an item out frees it, and Clear() hands what is left to a release
// action.
//
// Hand-off cost. While both sides are busy no system call is made: a count
// on either semaphore is taken and given with atomics, and the consumer takes
// items without the lock (the item semaphore orders it after the producer
// that filled the slot; one consumer owns the read index). A producer blocked
// on a full queue is not woken for every slot the consumer frees: the
// consumer keeps freed slots back until the queue has drained to the
// low-water mark (half the capacity), until it is about to sleep on an empty
// queue, or until the producer has waited MAX_WAKE_DELAY_MS, whichever comes
// first; then it announces them all with one wake. A producer that finds such
// kept-back slots takes one at once, so no producer waits longer than
// MAX_WAKE_DELAY_MS for a slot that is free, and a put only fails when the
// queue is still full at the end of its time limit.
template <typename T> class CMessageQueue {
public:
  static constexpr long WAIT_FOREVER = -1;
  // Longest a producer sleeps before it looks for slots freed but not yet announced.
  static constexpr unsigned long MAX_WAKE_DELAY_MS = 2;

  explicit CMessageQueue(uint32_t capacity)
      : m_lock("CMessageQueue"), m_freeSlots(capacity), m_items(0), m_ring(new T[capacity]()), m_capacity(capacity),
        m_lowWater(capacity / 2) {}

  virtual ~CMessageQueue() = default;

  CMessageQueue(CMessageQueue const&) = delete;
  CMessageQueue& operator=(CMessageQueue const&) = delete;

  // Queues `item`, waiting at most `timeoutMs` for a free slot (forever when
  // negative). On failure the item is left untouched with the caller.
  template <typename U> bool Put(U&& item, long timeoutMs = WAIT_FOREVER) {
    if (!AcquireSlot(timeoutMs)) {
      return false;
    }
    m_lock.Lock();
    m_ring[m_write] = std::forward<U>(item);
    m_write = (m_write + 1) % m_capacity;
    m_count.fetch_add(1, std::memory_order_relaxed);
    m_lock.Unlock();
    m_items.Signal();
    return true;
  }

  // Takes the oldest item, waiting without limit; false if the wait failed
  // (the consumer thread was cancelled).
  bool Get(T& item) {
    if (!m_items.TryWait()) {
      AnnounceKeptSlots(); // about to sleep
      if (!m_items.Wait()) {
        return false;
      }
    }
    Take(item);
    return true;
  }

  // Takes the oldest item, waiting at most `timeoutMs`.
  bool Get(T& item, unsigned long timeoutMs) {
    if (!m_items.TryWait()) {
      AnnounceKeptSlots();
      if (!m_items.Wait(timeoutMs)) {
        return false;
      }
    }
    Take(item);
    return true;
  }

  // Takes the oldest item if there is one; never blocks.
  bool TryGet(T& item) {
    if (!m_items.TryWait()) {
      AnnounceKeptSlots();
      return false;
    }
    Take(item);
    return true;
  }

  uint32_t Count() {
    CAutoLock lock(m_lock);
    return m_count.load(std::memory_order_relaxed);
  }

  uint32_t GetCapacity() const { return m_capacity; }

  // Takes every queued item and passes it to `release` (on the consumer's
  // side: the consumer thread, or after it has stopped).
  template <typename F> void Clear(F&& release) {
    T item{};
    while (TryGet(item)) {
      release(item);
      item = T{};
    }
  }

private:
  // Consumer only.
  void Take(T& item) {
    item = std::exchange(m_ring[m_read], T{});
    m_read = (m_read + 1) % m_capacity;
    uint32_t const left = m_count.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (m_waiting.load(std::memory_order_seq_cst) == 0) {
      // Nobody blocked: the count alone, no wake.
      m_freeSlots.Signal();
      return;
    }
    unsigned long announce = 0;
    m_lock.Lock();
    if (m_waiting.load(std::memory_order_relaxed) > 0 && !m_impatient && left > m_lowWater) {
      m_kept.fetch_add(1, std::memory_order_relaxed);
    } else {
      announce = m_kept.exchange(0, std::memory_order_relaxed) + 1;
    }
    m_lock.Unlock();
    m_freeSlots.Signal(announce);
  }

  // Consumer only: hands the slots kept back to the producers.
  void AnnounceKeptSlots() {
    if (m_kept.load(std::memory_order_relaxed) == 0) {
      return; // only the consumer adds to it
    }
    m_lock.Lock();
    unsigned long const announce = m_kept.exchange(0, std::memory_order_relaxed);
    m_lock.Unlock();
    m_freeSlots.Signal(announce);
  }

  // Under the lock: takes a slot the consumer kept back, if any.
  bool TakeKeptSlot() {
    if (m_kept.load(std::memory_order_relaxed) == 0) {
      return false;
    }
    m_kept.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  bool AcquireSlot(long timeoutMs) {
    if (m_freeSlots.TryWait()) {
      return true;
    }
    m_lock.Lock();
    if (TakeKeptSlot()) {
      m_lock.Unlock();
      return true;
    }
    if (timeoutMs == 0) {
      m_lock.Unlock();
      return false;
    }
    m_waiting.fetch_add(1, std::memory_order_seq_cst);
    m_lock.Unlock();

    unsigned long const first =
        timeoutMs < 0 ? MAX_WAKE_DELAY_MS : std::min(static_cast<unsigned long>(timeoutMs), MAX_WAKE_DELAY_MS);
    bool acquired = m_freeSlots.Wait(first);
    if (!acquired && !CThread::IsCurrentCancelled()) {
      m_lock.Lock();
      acquired = TakeKeptSlot();
      if (!acquired) {
        // From now on the consumer announces every slot it frees at once.
        m_impatient = true;
      }
      m_lock.Unlock();
      if (!acquired && (timeoutMs < 0 || static_cast<unsigned long>(timeoutMs) > first)) {
        acquired = timeoutMs < 0 ? m_freeSlots.Wait() : m_freeSlots.Wait(static_cast<unsigned long>(timeoutMs) - first);
      }
      if (!acquired && !CThread::IsCurrentCancelled()) {
        // At the time limit a slot freed but not yet announced still counts.
        m_lock.Lock();
        acquired = TakeKeptSlot();
        m_lock.Unlock();
      }
    }
    m_lock.Lock();
    if (m_waiting.fetch_sub(1, std::memory_order_seq_cst) == 1) {
      m_impatient = false;
    }
    m_lock.Unlock();
    return acquired;
  }

  CMutex m_lock;
  CSemaphore m_freeSlots;
  CSemaphore m_items;
  std::unique_ptr<T[]> m_ring;
  uint32_t m_write = 0; // under the lock
  uint32_t m_read = 0;  // consumer only
  uint32_t m_capacity;
  std::atomic<uint32_t> m_count{0}; // filled slots
  uint32_t const m_lowWater;
  std::atomic<uint32_t> m_kept{0};    // freed slots not yet given to m_freeSlots; changed under the lock
  std::atomic<uint32_t> m_waiting{0}; // producers blocked for a slot; changed under the lock
  bool m_impatient = false;           // under the lock: a blocked producer has waited MAX_WAKE_DELAY_MS
};

} // namespace Tz
