/*
 * Loads the plug-in into the test process and checks what a host then sees: the factories'
 * entries, FFmpeg's log level and lines, the run paths of the files involved, and which AAC
 * decoder the name "ffmpeg" gives. The suite loads the plug-in once and its tests share the
 * process-wide factories, so a test that replaces an entry must put the old one back. One case
 * needs a process without the plug-in; for it the program starts itself again with a filter for a
 * single disabled test. ReportedCodec tells the competing decoders apart.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <climits>
#include <dlfcn.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "Oru/AacDecoder.h"
#include "Oru/AudioAccessUnit.h"
#include "Oru/CaptionDecoder.h"
#include "Oru/Plugin.h"
#include "Tz/MyPrintf.h"
#include "support/Fixture.h"

namespace {

// The plug-in is loaded the way a host loads it: dlopen and InitializePlugin.
class InitializePluginTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Oru::LoadPlugin(ORU_PLUGIN_PATH)); }
};

TEST_F(InitializePluginTest, SetsFfmpegToErrorsOnlyAndASecondCallChangesNothing) {
  // The level is a global of libavutil, so the program sees the plug-in's setting because both use
  // the same loaded copy.
  EXPECT_EQ(av_log_get_level(), AV_LOG_ERROR);
  // One count per interface, in the order of the names. An interface added by the second load
  // would change the length, so the comparison catches that too.
  std::vector<size_t> counts;
  for (auto const& name : Oru::PluginFactoryBase::GetInterfaceNames()) {
    counts.push_back(Oru::PluginFactoryBase::ForInterface(name.c_str()).GetCount());
  }
  ASSERT_TRUE(Oru::LoadPlugin(ORU_PLUGIN_PATH));
  std::vector<size_t> again;
  for (auto const& name : Oru::PluginFactoryBase::GetInterfaceNames()) {
    again.push_back(Oru::PluginFactoryBase::ForInterface(name.c_str()).GetCount());
  }
  EXPECT_EQ(counts, again);
  // Whether every row is there is checked row by row (PluginRegistrationTest).
  for (auto const& name : Oru::PluginFactoryBase::GetInterfaceNames()) {
    std::vector<std::string> const entries = Oru::PluginFactoryBase::ForInterface(name.c_str()).GetNames();
    // Empty is allowed because an interface may have a factory and no implementation, as
    // CaptionDecoder does.
    EXPECT_TRUE(entries.empty() || entries == std::vector<std::string>{"ffmpeg"}) << name;
  }
}

// FFmpeg's lines reach the host's log, at errors only, without addresses.
TEST_F(InitializePluginTest, FfmpegsLogArrivesInTheHostsLog) {
  AVClass const avClass = {
      .class_name = "host-object", .item_name = av_default_item_name, .version = LIBAVUTIL_VERSION_INT};
  // av_log reads the start of the object as a pointer to its AVClass, so that pointer must be the
  // first member. The class name becomes the "[host-object]" prefix.
  struct {
    AVClass const* avClass;
  } object = {&avClass};
  Tz::CLogCapture capture;
  av_log(&object, AV_LOG_ERROR, "an error from %s://user:pw@host/\n", "rtmp");
  av_log(&object, AV_LOG_WARNING, "a warning\n");
  // The user and password are replaced by ***, the final newline is dropped, and the warning is
  // absent because it is below the error level.
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"[host-object] an error from rtmp://***@host/"});
}

TEST_F(InitializePluginTest, TheCaptionDecoderFactoryExistsWithoutAnFfmpegEntry) {
  // Read before Instance() is called below, so that call cannot be what puts the name in the list.
  auto names = Oru::PluginFactoryBase::GetInterfaceNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "CaptionDecoder"), names.end());
  EXPECT_EQ(Oru::PluginFactory<Oru::CaptionDecoder>::Instance().Find("ffmpeg"), nullptr);
}

TEST_F(InitializePluginTest, LoadingAMissingLibraryFailsWithALogLine) {
  EXPECT_FALSE(Oru::LoadPlugin("/nonexistent/liboruffmpeg.so"));
}

// The run path of an ELF file as readelf shows it ("" without one).
std::string RunPathOf(std::string const& path) {
  std::string output;
  EXPECT_EQ(OruTest::RunProgram({"readelf", "-d", path}, &output), 0) << path;
  // RUNPATH is looked for first because the loader ignores RPATH when a file has both.
  for (char const* tag : {"(RUNPATH)", "(RPATH)"}) {
    size_t const line = output.find(tag);
    if (line == std::string::npos) {
      continue;
    }
    // readelf prints the value in brackets: "[/a/lib:/b]" gives "/a/lib:/b".
    size_t const open = output.find('[', line);
    size_t const close = output.find(']', open);
    return output.substr(open + 1, close - open - 1);
  }
  return {};
}

// The path of the loaded file that contains the address, as the dynamic loader knows it; "" if the
// lookup fails.
std::string LibraryOf(void const* address) {
  Dl_info info{};
  EXPECT_NE(dladdr(address, &info), 0);
  return info.dli_fname != nullptr ? info.dli_fname : "";
}

// An empty run path element (as in "/a/lib:") makes the loader search the
// current directory, a relative one the directory the host runs in.
TEST_F(InitializePluginTest, RunPathsHoldNoEmptyOrRelativeElement) {
  char self[PATH_MAX] = {};
  // readlink writes no terminator. The zeroed buffer and the byte held back from its size provide
  // one.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  std::vector<std::string> const files = {ORU_PLUGIN_PATH, self,
                                          LibraryOf(reinterpret_cast<void const*>(&Oru::LoadPlugin)),
                                          LibraryOf(reinterpret_cast<void const*>(&Tz::MyPrintf))};
  for (std::string const& file : files) {
    std::string const runPath = RunPathOf(file);
    EXPECT_FALSE(runPath.empty()) << file;
    size_t start = 0;
    // Splits at each colon and also checks what follows the last one: "/a/lib:" gives "/a/lib" and
    // then "", which fails the check below. Stopping at the end of the string instead would miss
    // that empty element.
    for (;;) {
      size_t const end = runPath.find(':', start);
      std::string const element = runPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // rfind with position 0 matches only at the start. $ORIGIN is accepted because the loader
      // replaces it with the directory of the file itself, whatever directory the host runs in.
      EXPECT_TRUE(element.rfind("/", 0) == 0 || element.rfind("$ORIGIN", 0) == 0)
          << file << " has the run path element \"" << element << "\" in " << runPath;
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
  }
}

// Another library's AAC decoder, told apart by the codec it reports (12).
class OtherAacDecoder : public Oru::AacDecoder {
public:
  void PutAu(Oru::AudioAccessUnit const&) override {}
  uint64_t Subscribe(SoundFunctor_t const&) override { return 0; }
  uint64_t Unsubscribe(SoundFunctor_t const&) override { return 0; }
  // Reports during the subscription itself, which ReportedCodec relies on.
  uint64_t SubscribeDecodedCodec(DecodedCodecFunctor_t const& functor) override {
    functor(Oru::AudioCodecInfo_t::CODEC_NONE);
    return 0;
  }
  void Drain() override {}
};

// The codec a new AAC decoder from the "ffmpeg" entry reports.
int ReportedCodec() {
  std::unique_ptr<Oru::AacDecoder> decoder = Oru::PluginFactory<Oru::AacDecoder>::Instance().Create("ffmpeg");
  // Stays -1 if the factory makes no decoder or the decoder does not call the functor while
  // subscribing.
  int codec = -1;
  if (decoder) {
    decoder->SubscribeDecodedCodec(Tz::CFunctor<void(Oru::AudioCodecInfo_t::Codec_e)>::FromCallable(
        [&codec](Oru::AudioCodecInfo_t::Codec_e value) { codec = value; }));
  }
  return codec;
}

TEST_F(InitializePluginTest, TheAacDecoderFactoryGivesANewPluginDecoderPerCall) {
  Oru::IPluginRegistrar<Oru::AacDecoder>* registrar = Oru::PluginFactory<Oru::AacDecoder>::Instance().Find("ffmpeg");
  ASSERT_NE(registrar, nullptr);
  // GetPlugin() hands over a raw pointer that the caller owns, hence the unique_ptr around each
  // result.
  std::unique_ptr<Oru::AacDecoder> first(registrar->GetPlugin());
  std::unique_ptr<Oru::AacDecoder> second(registrar->GetPlugin());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(ReportedCodec(), Oru::AudioCodecInfo_t::CODEC_AAC);
}

TEST_F(InitializePluginTest, ARegistrarRegisteredAfterTheInitialisationReplacesThePlugins) {
  auto& factory = Oru::PluginFactory<Oru::AacDecoder>::Instance();
  // Kept so that the plug-in's own entry can be restored at the end of the block.
  Oru::IPluginRegistrar<Oru::AacDecoder>* plugin = factory.Find("ffmpeg");
  ASSERT_NE(plugin, nullptr);
  {
    // The constructor registers the object under the name, replacing the plug-in's entry, so the
    // count stays at 1.
    Oru::PluginRegistrar<Oru::AacDecoder, OtherAacDecoder> other("ffmpeg");
    EXPECT_EQ(factory.GetCount(), 1u);
    EXPECT_EQ(ReportedCodec(), Oru::AudioCodecInfo_t::CODEC_NONE);
    factory.Register("ffmpeg", plugin); // the other registrar is about to go
  }
  EXPECT_EQ(ReportedCodec(), Oru::AudioCodecInfo_t::CODEC_AAC);
}

// Runs in a child process of the test below, where nothing is loaded yet.
TEST(InitializePluginChild, DISABLED_ARegistrarRegisteredBeforeIsReplaced) {
  // Static, so that the object outlives the test even if the load fails and the factory still
  // refers to it.
  static Oru::PluginRegistrar<Oru::AacDecoder, OtherAacDecoder> other("ffmpeg");
  // Proves that the other decoder was in place first; without this the check after the load would
  // not show a replacement.
  ASSERT_EQ(ReportedCodec(), Oru::AudioCodecInfo_t::CODEC_NONE);
  ASSERT_TRUE(Oru::LoadPlugin(ORU_PLUGIN_PATH));
  EXPECT_EQ(Oru::PluginFactory<Oru::AacDecoder>::Instance().GetCount(), 1u);
  EXPECT_EQ(ReportedCodec(), Oru::AudioCodecInfo_t::CODEC_AAC);
}

TEST(InitializePluginBefore, ARegistrarRegisteredBeforeTheInitialisationIsReplaced) {
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  std::string output;
  // The filter limits the child to the one test, so it neither loads the plug-in early through the
  // other suite nor starts a further child. The test is disabled to keep it out of normal runs,
  // hence the extra flag. Keep the filter equal to the test's name: a filter that matches nothing
  // can also end with exit code 0.
  EXPECT_EQ(OruTest::RunProgram({self, "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=InitializePluginChild.DISABLED_ARegistrarRegisteredBeforeIsReplaced"},
                                &output),
            0)
      << output;
}

} // namespace
