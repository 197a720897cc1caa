/*
 * Asks the framework's factory for a given interface about PLUGIN_NAME, and words the message for
 * a missing component.
 */
#include "tools/ComponentSource.h"

namespace OruHost {

bool ComponentSource::IsRegistered(char const* interfaceName) {
  return Oru::PluginFactoryBase::ForInterface(interfaceName).Find(PLUGIN_NAME) != nullptr;
}

std::string ComponentSource::MissingText(char const* interfaceName) {
  return std::string("no Oru::") + interfaceName + " registered under \"" + PLUGIN_NAME + "\"";
}

} // namespace OruHost
