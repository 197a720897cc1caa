// The sample host end to end: it loads the plug-in, lists the registrations
// and decodes every audio stream of its built-in sample through the
// plug-in's decoders, one sound per access unit; with --burn-subtitles it
// burns the sample's DVB subtitles into its pictures; it re-encodes the video
// to H.264 and writes a thumbnail of a picture in the middle.

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Fixture.h"

namespace {

size_t AudioPackets(std::string const& path, int stream) {
  std::string output;
  EXPECT_EQ(OruTest::RunProgram({ORU_FFPROBE, "-v", "error", "-select_streams", std::to_string(stream),
                                 "-count_packets", "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path},
                                &output),
            0);
  return output.empty() ? 0 : std::stoul(output);
}

std::string HostOutput(std::string const& name) { return OruTest::FixtureDirectory() + "/" + name; }

TEST(OruHost, DecodesEveryAudioStreamOfTheBuiltInSample) {
  std::string output;
  ASSERT_EQ(OruTest::RunProgram({ORU_HOST_PATH, "--plugin", ORU_PLUGIN_PATH, "--sample", ORU_SAMPLE_PATH, "--output",
                                 HostOutput("host-audio.h264")},
                                &output),
            0)
      << output;
  EXPECT_NE(output.find("  Oru::AdtsDecoder                ffmpeg\n"), std::string::npos) << output;
  // The input through the URL container: MPEG-2 video, AAC in ADTS, MP2.
  EXPECT_NE(output.find("program 1 (kind 2): pid 0 type 14, pid 1 type 4, pid 2 type 2\n"), std::string::npos)
      << output;

  // audio stream N: CODEC through Oru::DECODER (codec value V): U units -> S sounds, ...
  std::map<std::string, std::string> decoders;
  std::istringstream lines(output);
  for (std::string text; std::getline(lines, text);) {
    int stream = -1, value = -1;
    char codec[32] = {}, decoder[64] = {};
    unsigned long units = 0, sounds = 0;
    if (std::sscanf(text.c_str(), "audio stream %d: %31s through Oru::%63s (codec value %d): %lu units -> %lu sounds",
                    &stream, codec, decoder, &value, &units, &sounds) == 6) {
      SCOPED_TRACE(text);
      decoders[codec] = std::string(decoder) + " " + std::to_string(value);
      EXPECT_EQ(units, AudioPackets(ORU_SAMPLE_PATH, stream));
      EXPECT_EQ(units, sounds);
    }
  }
  std::map<std::string, std::string> const expected = {{"aac", "AdtsDecoder 2"}, {"mp2", "Mpeg2AudioDecoder 5"}};
  EXPECT_EQ(decoders, expected) << output;
}

std::string Probe(std::vector<std::string> const& arguments) {
  std::vector<std::string> argv = {ORU_FFPROBE, "-v", "error"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string output;
  EXPECT_EQ(OruTest::RunProgram(argv, &output), 0);
  return output;
}

TEST(OruHost, ReencodesTheVideoToH264AndWritesAThumbnailNextToIt) {
  std::string const h264 = HostOutput("host-video.h264");
  std::string const jpeg = HostOutput("host-video.jpg");
  std::remove(h264.c_str());
  std::remove(jpeg.c_str());
  std::string output;
  ASSERT_EQ(OruTest::RunProgram(
                {ORU_HOST_PATH, "--plugin", ORU_PLUGIN_PATH, "--sample", ORU_SAMPLE_PATH, "--output", h264}, &output),
            0)
      << output;
  // The host says where both went.
  EXPECT_NE(output.find(" in " + h264 + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find("video: thumbnail of picture 50: "), std::string::npos) << output;
  EXPECT_NE(output.find(" in " + jpeg + "\n"), std::string::npos) << output;

  // Every decoded picture (4 s at 25 per second) is in the H.264 stream,
  // interlaced top field first and 4:3 like the sample.
  EXPECT_EQ(Probe({"-count_frames", "-show_entries", "stream=codec_name,width,height,field_order,nb_read_frames", "-of",
                   "csv=p=0", h264}),
            "h264,720,576,tt,100\n");
  EXPECT_EQ(Probe({"-show_entries", "stream=display_aspect_ratio", "-of", "csv=p=0", h264}), "4:3\n");
  EXPECT_EQ(Probe({"-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", jpeg}), "mjpeg,720,576\n");
}

// The interlaced sample comes out deinterlaced at the field rate and scaled to 1280x720.
TEST(OruHost, DeinterlacesAndScalesTheVideoOfTheBuiltInSample) {
  std::string output;
  ASSERT_EQ(OruTest::RunProgram({ORU_HOST_PATH, "--plugin", ORU_PLUGIN_PATH, "--sample", ORU_SAMPLE_PATH, "--output",
                                 HostOutput("host-scaled.h264")},
                                &output),
            0)
      << output;
  std::istringstream lines(output);
  bool found = false;
  for (std::string text; std::getline(lines, text);) {
    unsigned long units = 0, pictures = 0, outputs = 0;
    char tail[64] = {};
    if (std::sscanf(text.c_str(),
                    "video: done: %lu units, %lu pictures (%*[^)]), %*[^;]; deinterlaced and scaled: %lu "
                    "pictures (%63[^)])",
                    &units, &pictures, &outputs, tail) == 4) {
      found = true;
      EXPECT_GT(pictures, 0u) << text;
      EXPECT_EQ(outputs, 2 * pictures) << text;
      EXPECT_STREQ(tail, "1280x720 progressive at 50/1") << text;
    }
  }
  EXPECT_TRUE(found) << output;
}

TEST(OruHost, BurnsTheSubtitlesOfTheBuiltInSampleIn) {
  std::string plain;
  ASSERT_EQ(OruTest::RunProgram({ORU_HOST_PATH, "--plugin", ORU_PLUGIN_PATH, "--sample", ORU_SAMPLE_PATH}, &plain), 0)
      << plain;
  EXPECT_NE(plain.find("subtitles: stream 3 (dvb_subtitle), not burned in (see --burn-subtitles)\n"), std::string::npos)
      << plain;

  std::string output;
  ASSERT_EQ(OruTest::RunProgram(
                {ORU_HOST_PATH, "--plugin", ORU_PLUGIN_PATH, "--sample", ORU_SAMPLE_PATH, "--burn-subtitles"}, &output),
            0)
      << output;
  EXPECT_NE(output.find("subtitles: burning stream 3 (dvb_subtitle), 4 units\n"), std::string::npos) << output;
  // Every deinterlaced and scaled picture goes through the overlay.
  unsigned long scaled = 0;
  unsigned long burned = 0;
  std::istringstream lines(output);
  for (std::string text; std::getline(lines, text);) {
    std::sscanf(text.c_str(), "video: done: %*u units, %*u pictures (%*[^)]), %*[^;]; deinterlaced and scaled: %lu",
                &scaled);
    std::sscanf(text.c_str(), "subtitles: 4 of 4 units put, %lu pictures delivered with subtitles burned in", &burned);
  }
  EXPECT_GT(scaled, 0u) << output;
  EXPECT_EQ(burned, scaled) << output;
}

} // namespace
