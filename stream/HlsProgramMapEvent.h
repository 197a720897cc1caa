#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "Oru/Program.h"
#include "Tz/CSchedule.h"
#include "stream/ProgramMapSubscribers.h"

// One delivery of a program map of the HLS container on the framework's
// shared scheduler: a copy of the map, for one new subscriber or for all
// current ones. It reads nothing of the container, so it may run after the
// container is gone (and then calls nobody: the container closes its list).
class HlsProgramMapEvent {
public:
  using ProgramMap_t = std::map<unsigned int, Oru::Program>;

  HlsProgramMapEvent(std::shared_ptr<ProgramMapSubscribers> subscribers, std::optional<uint64_t> target,
                     ProgramMap_t const& map);

  // Schedules a new event (owned by the scheduled functor) to run soon.
  static Tz::CSchedule::CEvent Schedule(std::shared_ptr<ProgramMapSubscribers> const& subscribers,
                                        std::optional<uint64_t> target, ProgramMap_t const& map);

  void Process();

private:
  std::shared_ptr<ProgramMapSubscribers> m_subscribers;
  std::optional<uint64_t> m_target;
  ProgramMap_t m_map;
};
