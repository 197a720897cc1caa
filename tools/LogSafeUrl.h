#pragma once

#include <string>

namespace OruHost {

// `url` fit for the host's lines: user information and query values become
// "***", and so does the stream key (the last path element) of an rtmp://
// URL. A file path stays as it is.
std::string LogSafeUrl(std::string const& url);

} // namespace OruHost
