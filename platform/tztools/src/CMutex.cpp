/*
 * Forwards locking to std::mutex and stores the name, turning a null name into an empty one.
 */
#include "Tz/CMutex.h"

namespace Tz {

CMutex::CMutex(char const* name) : m_name(name != nullptr ? name : "") {}

CMutex::~CMutex() = default;

void CMutex::Lock() { m_mutex.lock(); }

void CMutex::Unlock() { m_mutex.unlock(); }

bool CMutex::TryLock() { return m_mutex.try_lock(); }

} // namespace Tz
