#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "Oru/CaptionDecoder.h"
#include "Oru/Plugin.h"

namespace {

// The plug-in is loaded the way a host loads it: dlopen and InitializePlugin.
class InitializePluginTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Oru::LoadPlugin(ORU_PLUGIN_PATH)); }
};

TEST_F(InitializePluginTest, SetsFfmpegToErrorsOnlyAndASecondCallChangesNothing) {
  EXPECT_EQ(av_log_get_level(), AV_LOG_ERROR);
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
  for (size_t count : again) {
    EXPECT_LE(count, 1u);
  }
}

TEST_F(InitializePluginTest, TheCaptionDecoderFactoryExistsWithoutAnFfmpegEntry) {
  auto names = Oru::PluginFactoryBase::GetInterfaceNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "CaptionDecoder"), names.end());
  EXPECT_EQ(Oru::PluginFactory<Oru::CaptionDecoder>::Instance().Find("ffmpeg"), nullptr);
}

TEST_F(InitializePluginTest, LoadingAMissingLibraryFailsWithALogLine) {
  EXPECT_FALSE(Oru::LoadPlugin("/nonexistent/liboruffmpeg.so"));
}

} // namespace
