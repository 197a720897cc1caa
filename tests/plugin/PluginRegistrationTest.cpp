// Every row of the registration table, checked the way a host sees it: this
// program does not link the plug-in; it loads it with dlopen and asks each
// interface's factory for "ffmpeg". A row lists the interface, the class the
// plug-in implements it with, and a probe; rows not built yet have no probe
// and are skipped (a component that lands fills in its probe and include).

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "Oru/AacDecoder.h"
#include "Oru/AacEncoder.h"
#include "Oru/AacMainEncoder.h"
#include "Oru/AdtsDecoder.h"
#include "Oru/AdtsEncoder.h"
#include "Oru/AesCrypto.h"
#include "Oru/AvcDecoder.h"
#include "Oru/AvcEncoder.h"
#include "Oru/CaptionDecoder.h"
#include "Oru/DesCrypto.h"
#include "Oru/HevcDecoder.h"
#include "Oru/HlsContainer.h"
#include "Oru/HlsTsInput.h"
#include "Oru/Jpeg2000Decoder.h"
#include "Oru/JpegEncoder.h"
#include "Oru/LoasDecoder.h"
#include "Oru/LoasEncoder.h"
#include "Oru/Mpeg2AudioDecoder.h"
#include "Oru/Mpeg2VideoDecoder.h"
#include "Oru/Mpeg2VideoEncoder.h"
#include "Oru/PicDecoder.h"
#include "Oru/PictureDeinterlacer.h"
#include "Oru/PictureScaler.h"
#include "Oru/Plugin.h"
#include "Oru/RtmpOutput.h"
#include "Oru/RtspInput.h"
#include "Oru/SoundSampleRateConverter.h"
#include "Oru/SubtitleOverlay.h"
#include "Oru/UrlContainer.h"

namespace {

std::string Demangle(char const* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? demangled.get() : name;
}

// The "ffmpeg" entry of I's factory is the only one, and makes a new instance
// of `implementation` on every call.
template <class I> void Probe(char const* implementation) {
  Oru::PluginFactory<I>& factory = Oru::PluginFactory<I>::Instance();
  EXPECT_EQ(factory.GetNames(), std::vector<std::string>{"ffmpeg"});
  Oru::IPluginRegistrar<I>* registrar = factory.Find("ffmpeg");
  ASSERT_NE(registrar, nullptr) << I::INTERFACE_NAME << " has no \"ffmpeg\" entry";
  std::unique_ptr<I> const first(registrar->GetPlugin());
  std::unique_ptr<I> const second(registrar->GetPlugin());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(Demangle(typeid(*first).name()), implementation);
  EXPECT_EQ(Demangle(typeid(*second).name()), implementation);
}

using Probe_f = void (*)(char const*);
constexpr Probe_f NOT_BUILT = nullptr;

struct Row_t {
  int order;
  char const* interfaceName; // the interface's INTERFACE_NAME
  char const* implementation;
  Probe_f probe;
};

// The registrations in the order InitializePlugin makes them.
Row_t const ROWS[] = {
    {1, "AacDecoder", "FfmpegAacDecoder", &Probe<Oru::AacDecoder>},
    {2, "AacEncoder", "FfmpegAacEncoder", &Probe<Oru::AacEncoder>},
    {3, "AacMainEncoder", "FfmpegAacMainEncoder", &Probe<Oru::AacMainEncoder>},
    {4, "AdtsDecoder", "FfmpegAdtsDecoder", &Probe<Oru::AdtsDecoder>},
    {5, "AdtsEncoder", "FfmpegAdtsEncoder", &Probe<Oru::AdtsEncoder>},
    {6, "AesCrypto", "FfmpegAesCrypto", &Probe<Oru::AesCrypto>},
    {7, "DesCrypto", "FfmpegDesCrypto", &Probe<Oru::DesCrypto>},
    {8, "LoasDecoder", "FfmpegLoasDecoder", &Probe<Oru::LoasDecoder>},
    {9, "LoasEncoder", "FfmpegLoasEncoder", &Probe<Oru::LoasEncoder>},
    {10, "HevcDecoder", "FfmpegHevcDecoder", &Probe<Oru::HevcDecoder>},
    {11, "Jpeg2000Decoder", "FfmpegJpeg2000Decoder", &Probe<Oru::Jpeg2000Decoder>},
    {12, "JpegEncoder", "FfmpegJpegEncoder", &Probe<Oru::JpegEncoder>},
    {13, "AvcDecoder", "FfmpegAvcDecoder", &Probe<Oru::AvcDecoder>},
    {14, "AvcEncoder", "FfmpegAvcEncoder", &Probe<Oru::AvcEncoder>},
    {15, "Mpeg2AudioDecoder", "FfmpegMpeg2AudioDecoder", &Probe<Oru::Mpeg2AudioDecoder>},
    {16, "Mpeg2VideoDecoder", "FfmpegMpeg2VideoDecoder", &Probe<Oru::Mpeg2VideoDecoder>},
    {17, "Mpeg2VideoEncoder", "FfmpegMpeg2VideoEncoder", &Probe<Oru::Mpeg2VideoEncoder>},
    {18, "PictureDeinterlacer", "FfmpegPictureDeinterlacer", &Probe<Oru::PictureDeinterlacer>},
    {19, "PictureScaler", "FfmpegPictureScaler", &Probe<Oru::PictureScaler>},
    {20, "SoundSampleRateConverter", "FfmpegSoundSampleRateConverter", &Probe<Oru::SoundSampleRateConverter>},
    {21, "SubtitleOverlay", "FfmpegSubtitleOverlay", &Probe<Oru::SubtitleOverlay>},
    {22, "UrlContainer", "FfmpegUrlContainer", &Probe<Oru::UrlContainer>},
    {23, "HlsContainer", "FfmpegHlsContainer", &Probe<Oru::HlsContainer>},
    {24, "HlsTsInput", "FfmpegHlsTsInput", &Probe<Oru::HlsTsInput>},
    {25, "RtmpOutput", "FfmpegRtmpOutput", &Probe<Oru::RtmpOutput>},
    {26, "RtspInput", "FfmpegRtspInput", &Probe<Oru::RtspInput>},
    {27, "PicDecoder", "FfmpegPicDecoder", &Probe<Oru::PicDecoder>},
};

bool HasFfmpegEntry(std::string const& interfaceName) {
  std::vector<std::string> const names = Oru::PluginFactoryBase::GetInterfaceNames();
  return std::find(names.begin(), names.end(), interfaceName) != names.end() &&
         Oru::PluginFactoryBase::ForInterface(interfaceName.c_str()).Find("ffmpeg") != nullptr;
}

class PluginRegistrationTest : public ::testing::TestWithParam<Row_t> {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Oru::LoadPlugin(ORU_PLUGIN_PATH)); }
};

TEST_P(PluginRegistrationTest, TheFfmpegEntryMakesTheImplementingClass) {
  Row_t const& row = GetParam();
  if (row.probe == NOT_BUILT) {
    // A registration without its row's probe would go unchecked.
    EXPECT_FALSE(HasFfmpegEntry(row.interfaceName))
        << row.interfaceName << " is registered: give its row the probe Probe<Oru::" << row.interfaceName << ">";
    GTEST_SKIP() << row.implementation << " is not built yet";
  }
  row.probe(row.implementation);
}

INSTANTIATE_TEST_SUITE_P(Rows, PluginRegistrationTest, ::testing::ValuesIn(ROWS),
                         [](::testing::TestParamInfo<Row_t> const& rowInfo) {
                           return std::to_string(rowInfo.param.order) + "_" + rowInfo.param.interfaceName;
                         });

// Nothing is registered under "ffmpeg" that the table does not check.
TEST(PluginRegistration, EveryFfmpegEntryIsABuiltRowOfTheTable) {
  ASSERT_TRUE(Oru::LoadPlugin(ORU_PLUGIN_PATH));
  for (std::string const& name : Oru::PluginFactoryBase::GetInterfaceNames()) {
    if (!HasFfmpegEntry(name)) {
      continue;
    }
    auto const row =
        std::find_if(std::begin(ROWS), std::end(ROWS), [&name](Row_t const& r) { return name == r.interfaceName; });
    ASSERT_NE(row, std::end(ROWS)) << name << " is registered but not a row of the table";
    EXPECT_NE(row->probe, NOT_BUILT) << name << " is registered but its row has no probe";
  }
  EXPECT_FALSE(HasFfmpegEntry("CaptionDecoder")); // looked up, never implemented
}

} // namespace
