#pragma once

#include <cstdint>

#include "Tz/CFunctor.h"
#include "Tz/CSchedule.h"

namespace Oru {

// The framework's scheduler shared by every component of the process: one
// thread that runs events at their time, in the order they fell due.
class SharedScheduler {
public:
  static SharedScheduler& Instance();

  // Calls `event` once, `delayMs` milliseconds from now, on the scheduler's
  // thread. Repeating events are not offered by this framework version: with
  // `repeat` set nothing is scheduled and the handle returned is empty.
  Tz::CSchedule::CEvent ScheduleEvent(Tz::CFunctor<void()> const& event, unsigned int delayMs, bool repeat);

private:
  SharedScheduler() = default;
  Tz::CSchedule m_schedule;
};

} // namespace Oru
