#pragma once

// Where the chain's components come from: the framework's factories, under
// the plug-in's name. A missing component is named in one line.

#include <memory>
#include <string>

#include "Oru/Plugin.h"

namespace OruHost {

class ComponentSource {
public:
  static constexpr char const* PLUGIN_NAME = "ffmpeg";

  // A new instance of interface I; null with `error` naming the interface
  // when nothing is registered for it.
  template <class I> static std::unique_ptr<I> Create(std::string& error) {
    std::unique_ptr<I> component = Oru::PluginFactory<I>::Instance().Create(PLUGIN_NAME);
    if (!component && error.empty()) {
      error = MissingText(I::INTERFACE_NAME);
    }
    return component;
  }

  // True when something is registered for the interface of that name.
  static bool IsRegistered(char const* interfaceName);
  // "no Oru::NAME registered under "ffmpeg"".
  static std::string MissingText(char const* interfaceName);
};

} // namespace OruHost
