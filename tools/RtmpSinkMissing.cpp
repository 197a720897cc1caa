// Built while the framework has no RTMP output interface.
#include "tools/ComponentSource.h"
#include "tools/OutputSink.h"

namespace OruHost {

std::unique_ptr<OutputSink> MakeRtmpSink(std::string& error) {
  if (error.empty()) {
    error = ComponentSource::MissingText("RtmpOutput");
  }
  return nullptr;
}

} // namespace OruHost
