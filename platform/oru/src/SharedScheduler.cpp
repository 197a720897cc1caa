/*
 * Offers one process-wide schedule, built on first use, for one-shot delayed calls; a repeating or
 * empty request is logged and gets an invalid handle.
 */
#include "Oru/SharedScheduler.h"

#include "Tz/MyPrintf.h"

namespace Oru {

SharedScheduler& SharedScheduler::Instance() {
  static SharedScheduler scheduler;
  return scheduler;
}

Tz::CSchedule::CEvent SharedScheduler::ScheduleEvent(Tz::CFunctor<void()> const& event, unsigned int delayMs,
                                                     bool repeat) {
  if (repeat || !event) {
    Tz::MyPrintf("SharedScheduler: Unsupported event request.");
    return {};
  }
  return m_schedule.Schedule(event, delayMs);
}

} // namespace Oru
