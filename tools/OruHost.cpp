// Sample host: loads the plug-in with dlopen, calls InitializePlugin and
// lists, per framework interface, what is registered under "ffmpeg".
//
//   oru-host [--plugin PATH]

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "Oru/PluginRegistry.h"

namespace {

// The installed plug-in next to the host (../lib), else the one of the build tree.
std::string DefaultPluginPath() {
  char self[PATH_MAX];
  ssize_t const length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length > 0) {
    self[length] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    std::string const installed = dir + "/../lib/liboruffmpeg.so";
    if (access(installed.c_str(), R_OK) == 0) {
      return installed;
    }
  }
  return ORU_PLUGIN_BUILD_PATH;
}

int ListRegistrations() {
  int count = 0;
  for (std::string const& interfaceName : Oru::PluginFactoryBase::GetInterfaceNames()) {
    Oru::PluginFactoryBase& factory = Oru::PluginFactoryBase::ForInterface(interfaceName.c_str());
    bool const registered = factory.Find("ffmpeg") != nullptr;
    std::printf("  Oru::%-26s %s\n", interfaceName.c_str(), registered ? "ffmpeg" : "-");
    count += registered ? 1 : 0;
  }
  std::printf("%d interface(s) registered under \"ffmpeg\"\n", count);
  return count;
}

} // namespace

int main(int argc, char** argv) {
  std::string plugin = DefaultPluginPath();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--plugin") == 0 && i + 1 < argc) {
      plugin = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--plugin PATH]\n", argv[0]);
      return 2;
    }
  }
  std::printf("Loading %s\n", plugin.c_str());
  if (!Oru::LoadPlugin(plugin)) {
    return 1;
  }
  ListRegistrations();
  return 0;
}
