#pragma once

// SIGINT (and SIGTERM) ask the host to stop: the handler only records the
// request; the main loop sees it and drains the chains.

namespace OruHost {

class StopSignal {
public:
  // Installs the handlers.
  static void Install();
  static bool IsRequested();
  // The signal that asked, or 0.
  static int GetSignal();
};

} // namespace OruHost
