/*
 * Loads plugins by name, each successfully loaded name once. Initialize looks for lib<name>.so in
 * the added directories in order, then beside the library that contains this code, and last
 * through the loader's own search.
 */
#include "Oru/Plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <set>

namespace Oru {

struct Plugin::State_t {
  std::mutex lock;
  std::set<std::string> initialised;
  std::vector<std::string> directories;
};

Plugin& Plugin::Instance() {
  static Plugin plugin;
  return plugin;
}

Plugin::State_t& Plugin::GetState() {
  static State_t state;
  return state;
}

namespace {

std::string FrameworkDirectory() {
  Dl_info info{};
  // Looks up the loaded file that contains this very function.
  if (dladdr(reinterpret_cast<void*>(&FrameworkDirectory), &info) == 0 || info.dli_fname == nullptr) {
    return std::string();
  }
  std::string const path(info.dli_fname);
  size_t const slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace

void Plugin::AddSearchDirectory(std::string const& directory) {
  State_t& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  state.directories.push_back(directory);
}

bool Plugin::Initialize(std::string const& name) {
  State_t& state = GetState();
  // Held while the plugin's initialiser runs, so that code must not call Initialize or
  // AddSearchDirectory: the mutex is not recursive.
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.initialised.count(name) != 0) {
    return true;
  }
  std::string const file = "lib" + name + ".so";
  std::vector<std::string> candidates;
  for (std::string const& directory : state.directories) {
    candidates.push_back(directory + "/" + file);
  }
  std::string const own = FrameworkDirectory();
  if (!own.empty()) {
    candidates.push_back(own + "/" + file);
  }
  for (std::string const& candidate : candidates) {
    // Checking for a readable file first keeps LoadPlugin from printing an error for each
    // directory without it.
    if (access(candidate.c_str(), R_OK) == 0 && LoadPlugin(candidate)) {
      state.initialised.insert(name);
      return true;
    }
  }
  // Last the loader's own search path; a failure there is not worth a line.
  void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return false;
  }
  // This handle was a probe; LoadPlugin opens the library again for itself. Failed names are not
  // recorded, so a later call tries again.
  dlclose(library);
  if (!LoadPlugin(file)) {
    return false;
  }
  state.initialised.insert(name);
  return true;
}

} // namespace Oru
