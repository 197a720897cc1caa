#pragma once

namespace Oru {

// Caption renderer provided by a framework plug-in (registered under
// "ccdecoder"); this plug-in only looks it up.
class CaptionDecoder {
public:
  static constexpr char const* INTERFACE_NAME = "CaptionDecoder";
  virtual ~CaptionDecoder() = default;
};

} // namespace Oru
