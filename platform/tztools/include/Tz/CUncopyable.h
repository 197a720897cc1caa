#pragma once

namespace Tz {

// Base class of objects that must never be copied or moved.
class CUncopyable {
protected:
  CUncopyable() = default;
  ~CUncopyable() = default;

public:
  CUncopyable(CUncopyable const&) = delete;
  CUncopyable& operator=(CUncopyable const&) = delete;
};

} // namespace Tz
