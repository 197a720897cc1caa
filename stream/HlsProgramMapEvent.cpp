/*
 * Bundles a program map, its optional target and the subscriber list into one heap object, whose
 * Process method the scheduled functor calls to make the delivery.
 */
#include "stream/HlsProgramMapEvent.h"

#include <utility>

#include "Oru/SharedScheduler.h"
#include "Tz/CPtrRef.h"

HlsProgramMapEvent::HlsProgramMapEvent(std::shared_ptr<ProgramMapSubscribers> subscribers,
                                       std::optional<uint64_t> target, ProgramMap_t const& map)
    : m_subscribers(std::move(subscribers)), m_target(target), m_map(map) {}

Tz::CSchedule::CEvent HlsProgramMapEvent::Schedule(std::shared_ptr<ProgramMapSubscribers> const& subscribers,
                                                   std::optional<uint64_t> target, ProgramMap_t const& map) {
  auto* event = new HlsProgramMapEvent(subscribers, target, map);
  // The CPtrRef keeps the event alive with the functor; the raw pointer before it only names the
  // object that Process is called on.
  Tz::CFunctor<void()> const functor(
      &Tz::INTERNAL::CMemberFunctorFactory0<HlsProgramMapEvent, void>::Wrapper<&HlsProgramMapEvent::Process>, event,
      Tz::CPtrRef::Create(event));
  return Oru::SharedScheduler::Instance().ScheduleEvent(functor, 0, false);
}

void HlsProgramMapEvent::Process() { m_subscribers->Deliver(m_map, m_target); }
