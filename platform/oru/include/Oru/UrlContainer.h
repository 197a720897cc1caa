#pragma once

#include <cstdint>
#include <string>

#include "Oru/AccessUnit.h"
#include "Oru/MediaContainer.h"
#include "Tz/CFunctor.h"

namespace Oru {

// A container reading any input given by a URL (a network stream, a file).
// Besides fragments it hands out access units of every stream, tagged with
// program and stream number. Status: 0 created, 1 connecting, 2 analysing,
// 3 receiving.
class UrlContainer : public MediaContainer {
public:
  static constexpr char const* INTERFACE_NAME = "UrlContainer";

  using AuFunctor_t = Tz::CFunctor<void(unsigned int, unsigned int, AccessUnit const&)>;

  virtual bool SubscribeAu(AuFunctor_t const& functor) = 0;
  virtual bool UnsubscribeAu(AuFunctor_t const& functor) = 0;
  virtual bool SetUrl(std::string const& url) = 0;
  // The network interface to receive on; empty means any.
  virtual bool SetNicName(std::string const& name) = 0;
  virtual uint32_t GetStatus() = 0;
  // Bytes read from the current input.
  virtual int64_t GetByteCount() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

} // namespace Oru
