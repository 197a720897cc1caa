/*
 * Delivers maps from a snapshot of the list under a recursive lock, and looks each entry up again
 * by its id just before calling it, since an earlier callback may have removed it.
 */
#include "stream/ProgramMapSubscribers.h"

#include <algorithm>

uint64_t ProgramMapSubscribers::Subscribe(Functor_t const& functor) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  uint64_t const id = m_nextId++;
  m_entries.push_back(Entry_t{id, functor});
  return id;
}

bool ProgramMapSubscribers::Unsubscribe(Functor_t const& functor) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  auto const it =
      std::find_if(m_entries.begin(), m_entries.end(), [&](Entry_t const& entry) { return entry.functor == functor; });
  if (it == m_entries.end()) {
    return false;
  }
  m_entries.erase(it);
  return true;
}

// Takes no lock itself: the caller must hold m_lock, as Deliver does.
bool ProgramMapSubscribers::IsSubscribed(uint64_t id) const {
  return std::any_of(m_entries.begin(), m_entries.end(), [id](Entry_t const& entry) { return entry.id == id; });
}

void ProgramMapSubscribers::Deliver(ProgramMap_t const& map, std::optional<uint64_t> target) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  std::vector<Entry_t> const snapshot = m_entries;
  for (Entry_t const& entry : snapshot) {
    if (m_closed.load()) {
      return;
    }
    if ((target && entry.id != *target) || !IsSubscribed(entry.id)) {
      continue;
    }
    entry.functor(map);
  }
}

void ProgramMapSubscribers::Close() {
  // Set before waiting for the lock, so a delivery running on another thread stops ahead of its
  // next subscriber.
  m_closed.store(true);
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_entries.clear();
}
