#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Tz/CUncopyable.h"

namespace Oru {

// Untyped core of a plug-in factory. Exactly one exists per interface in the
// whole process: it lives in the framework library, so the host, the
// framework and every plug-in reach the same object whatever their linking.
class PluginFactoryBase : private Tz::CUncopyable {
public:
  // The factory of the interface called `interfaceName` (created on first use).
  static PluginFactoryBase& ForInterface(char const* interfaceName);
  // Names of every interface whose factory exists.
  static std::vector<std::string> GetInterfaceNames();

  // Stores `registrar` under `name`, replacing an earlier one of that name.
  void Register(std::string const& name, void* registrar);
  // Removes whatever is stored under `name`.
  void Unregister(std::string const& name);
  void* Find(std::string const& name) const;
  std::vector<std::string> GetNames() const;
  size_t GetCount() const;
  std::string const& GetInterfaceName() const { return m_interfaceName; }

  explicit PluginFactoryBase(std::string interfaceName);
  ~PluginFactoryBase();

private:
  mutable std::mutex m_lock;
  std::map<std::string, void*> m_registrars;
  std::string m_interfaceName;
};

// Loads a plug-in library and calls its InitializePlugin(). Returns false and
// logs the reason if it cannot; the library stays loaded for the process.
bool LoadPlugin(std::string const& path);

} // namespace Oru
