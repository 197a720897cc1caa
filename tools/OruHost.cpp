// Sample host: loads the plug-in with dlopen, calls InitializePlugin, lists,
// per framework interface, what is registered under "ffmpeg", then runs the
// live transcoding chain (see tools/Channel.h) on its input (by default the
// built-in sample, a short broadcast-like transport stream with captions
// kept beside it) to an FLV file or an RTMP server. Components are only ever
// obtained from the framework's factories; the host never links the plug-in.
//
// While it runs it shows a progress line; at the end it writes a summary
// table per component and a contact sheet (one JPEG of thumbnails).
// Exit status: 0 done, 1 failed (one line on standard error says what),
// 2 wrong arguments, 130 stopped by SIGINT after draining.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Oru/Plugin.h"
#include "Oru/PluginRegistry.h"
#include "tools/Channel.h"
#include "tools/ComponentLog.h"
#include "tools/HostOptions.h"
#include "tools/LogSafeUrl.h"
#include "tools/NginxServer.h"
#include "tools/ProgressLine.h"
#include "tools/StopSignal.h"
#include "tools/SummaryTable.h"

namespace {

// The directory of this program.
std::string SelfDirectory() {
  char self[PATH_MAX];
  ssize_t const length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) {
    return ".";
  }
  self[length] = '\0';
  std::string dir(self);
  return dir.substr(0, dir.rfind('/'));
}

// The installed file relative to the host (../lib, ../share), else the one of the build tree.
std::string InstalledOr(std::string const& relative, char const* buildPath) {
  std::string const installed = SelfDirectory() + "/../" + relative;
  return access(installed.c_str(), R_OK) == 0 ? installed : buildPath;
}

void ListRegistrations() {
  int count = 0;
  for (std::string const& interfaceName : Oru::PluginFactoryBase::GetInterfaceNames()) {
    Oru::PluginFactoryBase& factory = Oru::PluginFactoryBase::ForInterface(interfaceName.c_str());
    bool const registered = factory.Find("ffmpeg") != nullptr;
    std::printf("  Oru::%-26s %s\n", interfaceName.c_str(), registered ? "ffmpeg" : "-");
    count += registered ? 1 : 0;
  }
  std::printf("%d interface(s) registered under \"ffmpeg\"\n", count);
}

// "dir/name.ext" -> "dir/name<suffix>.ext".
std::string WithSuffix(std::string const& path, std::string const& suffix) {
  std::string::size_type const slash = path.rfind('/');
  std::string::size_type const dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return path + suffix;
  }
  return path.substr(0, dot) + suffix + path.substr(dot);
}

std::string ReplaceExtension(std::string const& path, std::string const& extension) {
  std::string::size_type const slash = path.rfind('/');
  std::string::size_type const dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return path + extension;
  }
  return path.substr(0, dot) + extension;
}

bool IsFileInput(std::string const& input) {
  return input.find("://") == std::string::npos || input.compare(0, 7, "file://") == 0;
}

int Fail(std::string const& error) {
  std::fprintf(stderr, "oru-host: %s\n", error.c_str());
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  OruHost::HostOptions options;
  options.plugin = InstalledOr("lib/liboruffmpeg.so", ORU_PLUGIN_BUILD_PATH);
  options.input = InstalledOr("share/oru-host/sample.ts", ORU_SAMPLE_BUILD_PATH);
  options.captions = InstalledOr("share/oru-host/sample.cc", ORU_SAMPLE_CAPTIONS_BUILD_PATH);
  options.output = SelfDirectory() + "/oru-host.flv";
  std::string error;
  if (!options.Parse(std::vector<std::string>(argv + 1, argv + argc), error)) {
    std::fprintf(stderr, "oru-host: %s\n%s", error.c_str(), OruHost::HostOptions::Usage());
    return 2;
  }
  if (options.help) {
    std::printf("%s", OruHost::HostOptions::Usage());
    return 0;
  }
  OruHost::StopSignal::Install();

  std::printf("Loading %s\n", options.plugin.c_str());
  if (!Oru::LoadPlugin(options.plugin)) {
    return Fail("cannot load the plug-in " + options.plugin);
  }
  if (options.list) {
    ListRegistrations();
  }

  std::unique_ptr<OruHost::NginxServer> server;
  std::string output = options.rtmp.empty() ? options.output : options.rtmp;
  if (options.serve) {
    server = std::make_unique<OruHost::NginxServer>();
    if (!server->Start(SelfDirectory() + "/oru-host-serve", error)) {
      return Fail(error);
    }
    output = server->GetUrl("oru-host");
    std::printf("Serving RTMP on %s, recording to %s\n", OruHost::LogSafeUrl(output).c_str(),
                server->GetRecordingDirectory().c_str());
  }
  bool const rtmp = output.find("://") != std::string::npos;
  std::string const sheet = options.sheet.empty()
                                ? ReplaceExtension(rtmp ? SelfDirectory() + "/oru-host.flv" : output, "-sheet.jpg")
                                : options.sheet;

  // The components' own lines go to a file of their own (where it can be
  // written; else they stay on standard error).
  OruHost::ComponentLog log;
  std::string const logPath =
      options.log.empty() ? ReplaceExtension(rtmp ? SelfDirectory() + "/oru-host.flv" : output, ".log") : options.log;
  std::string logError;
  if (logPath != "-" && !log.Open(logPath, logError) && !options.log.empty()) {
    return Fail(logError);
  }

  std::vector<std::unique_ptr<OruHost::Channel>> channels;
  for (unsigned index = 0; index < options.channels; ++index) {
    OruHost::Channel::Config_t config;
    config.index = index;
    config.input = options.input;
    config.fileInput = IsFileInput(options.input);
    config.rtspUdp = options.rtspUdp;
    config.hlsProfile = options.hlsProfile;
    config.hlsKey = options.hlsKey;
    if (config.input.compare(0, 7, "file://") == 0) {
      config.input = config.input.substr(7);
    }
    std::string const suffix = index == 0 ? "" : "-" + std::to_string(index);
    config.output = rtmp ? output + suffix : WithSuffix(output, suffix);
    config.sheet = WithSuffix(sheet, suffix);
    config.captions = options.captions;
    config.discard = options.discard;
    config.loop = options.loop;
    config.subtitles = options.subtitles;
    config.threads = options.threads;
    config.sheetEvery = options.sheetEvery;
    config.duration = options.duration;
    config.openTimeout = options.openTimeout;
    config.connectTimeout = options.connectTimeout;
    channels.push_back(std::make_unique<OruHost::Channel>(config));
    if (!options.discard) {
      std::printf("Channel %u: %s -> %s\n", index, OruHost::LogSafeUrl(config.input).c_str(),
                  OruHost::LogSafeUrl(config.output).c_str());
    }
  }
  std::fflush(stdout);
  for (auto& channel : channels) {
    if (!channel->Start(error)) {
      return Fail(error);
    }
  }

  using Clock_t = std::chrono::steady_clock;
  Clock_t::time_point const start = Clock_t::now();
  bool const terminal = options.progress < 0 ? isatty(STDOUT_FILENO) != 0 : false;
  OruHost::ProgressLine progress(stdout, terminal);
  auto collect = [&channels, &log] {
    std::vector<OruHost::Channel::Progress_t> all;
    uint64_t reconnects = 0;
    for (auto const& channel : channels) {
      all.push_back(channel->GetProgress());
      reconnects += all.back().reconnects;
    }
    // What the outputs say of their own reconnections counts too (a quick
    // one passes between two looks at their state).
    if (!all.empty() && log.GetReconnectCount() > reconnects) {
      all.front().reconnects += log.GetReconnectCount() - reconnects;
    }
    return all;
  };
  auto show = [&] {
    for (auto& channel : channels) {
      for (std::string const& notice : channel->TakeNotices()) {
        progress.Print(notice);
      }
    }
    if (options.progress != 0) {
      progress.Update(std::chrono::duration<double>(Clock_t::now() - start).count(), collect());
    }
  };
  std::string failure;
  bool interrupted = false;
  for (;;) {
    if (OruHost::StopSignal::IsRequested()) {
      interrupted = true;
      break;
    }
    bool running = false;
    for (auto& channel : channels) {
      std::string channelError;
      if (channel->Poll(channelError)) {
        running = true;
      } else if (!channelError.empty() && failure.empty()) {
        failure = options.channels > 1 ? "channel " + std::to_string(channel->GetIndex()) + ": " + channelError
                                       : channelError;
      }
    }
    if (!running || !failure.empty()) {
      break;
    }
    show();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Every channel drains at once; the progress line goes on meanwhile.
  std::vector<std::string> finishErrors(channels.size());
  {
    std::atomic<size_t> finished{0};
    std::vector<std::thread> finishing;
    for (size_t i = 0; i < channels.size(); ++i) {
      finishing.emplace_back([&, i] {
        if (!channels[i]->Finish(finishErrors[i])) {
          finishErrors[i] = finishErrors[i].empty() ? "did not finish" : finishErrors[i];
        }
        ++finished;
      });
    }
    while (finished < channels.size()) {
      show();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (std::thread& thread : finishing) {
      thread.join();
    }
  }
  double const elapsed = std::chrono::duration<double>(Clock_t::now() - start).count();
  if (options.progress != 0) {
    progress.Update(elapsed, collect(), true);
    progress.Close();
  }
  for (size_t i = 0; i < channels.size() && failure.empty(); ++i) {
    if (!finishErrors[i].empty()) {
      failure = options.channels > 1 ? "channel " + std::to_string(i) + ": " + finishErrors[i] : finishErrors[i];
    }
  }

  OruHost::SummaryTable summary;
  for (auto const& channel : channels) {
    summary.Add(channel->GetIndex(), channel->GetProgress().stages);
  }
  std::printf("Summary after %.1f s%s\n", elapsed, interrupted ? " (stopped by signal)" : "");
  summary.Write(stdout);
  for (auto const& channel : channels) {
    OruHost::Channel::Progress_t const done = channel->GetProgress();
    std::printf("Channel %u: %llu pictures, %llu sounds, %llu bytes out\n", channel->GetIndex(),
                static_cast<unsigned long long>(done.pictures), static_cast<unsigned long long>(done.sounds),
                static_cast<unsigned long long>(done.bytes));
    for (std::string const& file : channel->GetOutputFiles()) {
      std::printf("Output of channel %u: %s\n", channel->GetIndex(), file.c_str());
    }
    if (channel->GetSheetTileCount() > 0) {
      std::printf("Contact sheet of channel %u (%zu pictures): %s\n", channel->GetIndex(), channel->GetSheetTileCount(),
                  channel->GetSheetPath().c_str());
    }
  }
  channels.clear();
  if (log.GetLineCount() > 0) {
    std::printf("Component log (%llu lines): %s\n", static_cast<unsigned long long>(log.GetLineCount()),
                log.GetPath().c_str());
  }
  std::fflush(stdout);
  log.Close();
  if (!failure.empty()) {
    return Fail(failure);
  }
  return interrupted ? 130 : 0;
}
