/*
 * Provides a mutex that carries a name and a guard that holds it for a scope. The guard keeps only
 * a reference, so the mutex must outlive it.
 */
#pragma once

#include <mutex>
#include <string>

#include "Tz/CUncopyable.h"

namespace Tz {

// A named, non-recursive mutex.
class CMutex : private CUncopyable {
public:
  explicit CMutex(char const* name = "");
  ~CMutex();

  void Lock();
  void Unlock();
  bool TryLock();
  char const* GetName() const { return m_name.c_str(); }

private:
  std::mutex m_mutex;
  std::string m_name;
};

// Scoped lock over a CMutex.
class CAutoLock : private CUncopyable {
public:
  explicit CAutoLock(CMutex& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  ~CAutoLock() { m_mutex.Unlock(); }

private:
  CMutex& m_mutex;
};

} // namespace Tz
