#pragma once

#include <map>
#include <memory>

#include "Oru/CcPacket.h"
#include "Oru/Fragment.h"
#include "Oru/Program.h"
#include "Oru/RealTimeStc.h"
#include "Tz/CFunctor.h"

namespace Oru {

// An input that demultiplexes what it receives: it describes it as a program
// map (program number to program), hands out the fragments of the streams a
// host subscribes to, closed captions, and a clock of the input's time.
// Streams are named by the numbers the program map uses as `pid`.
class MediaContainer {
public:
  using ProgramMap_t = std::map<unsigned int, Program>;
  using ProgramMapFunctor_t = Tz::CFunctor<void(ProgramMap_t const&)>;
  using FragmentFunctor_t = Tz::CFunctor<void(Fragment const&)>;
  using CcFunctor_t = Tz::CFunctor<void(unsigned int, CcPacket_t const&)>;

  MediaContainer() = default;
  MediaContainer(MediaContainer const&) = delete;
  MediaContainer& operator=(MediaContainer const&) = delete;
  virtual ~MediaContainer() = default;

  // A new subscriber receives the current map soon (empty while none is
  // known), then every new map.
  virtual bool SubscribeProgramMap(ProgramMapFunctor_t const& functor) = 0;
  virtual bool UnsubscribeProgramMap(ProgramMapFunctor_t const& functor) = 0;
  virtual bool SubscribeFragment(unsigned int program, unsigned int stream, FragmentFunctor_t functor) = 0;
  virtual bool UnsubscribeFragment(unsigned int program, unsigned int stream, FragmentFunctor_t functor) = 0;
  virtual bool SubscribeCc(CcFunctor_t const& functor) = 0;
  virtual bool UnsubscribeCc(CcFunctor_t const& functor) = 0;
  // A clock that follows the time of one stream; it may outlive the container.
  virtual std::shared_ptr<RealTimeStc> GetStc(unsigned int program, unsigned int stream) = 0;
};

} // namespace Oru
