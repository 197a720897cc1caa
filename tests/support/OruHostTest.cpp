// The sample host end to end: it loads the plug-in, lists the registrations
// and decodes every audio stream of its built-in sample through the
// plug-in's decoders, one sound per access unit.

#include <map>
#include <regex>
#include <sstream>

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

TEST(OruHost, DecodesEveryAudioStreamOfTheBuiltInSample) {
  std::string output;
  ASSERT_EQ(OruTest::RunProgram({ORU_HOST_PATH, "--plugin", ORU_PLUGIN_PATH, "--sample", ORU_SAMPLE_PATH}, &output), 0)
      << output;
  EXPECT_NE(output.find("  Oru::AdtsDecoder                ffmpeg\n"), std::string::npos) << output;

  std::regex const line(
      R"(audio stream (\d+): (\w+) through Oru::(\w+) \(codec value (\d+)\): (\d+) units -> (\d+) sounds)");
  std::map<std::string, std::string> decoders;
  std::istringstream lines(output);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (std::regex_search(text, match, line)) {
      SCOPED_TRACE(text);
      decoders[match[2]] = match[3].str() + " " + match[4].str();
      EXPECT_EQ(std::stoul(match[5]), AudioPackets(ORU_SAMPLE_PATH, std::stoi(match[1])));
      EXPECT_EQ(match[5], match[6]);
    }
  }
  std::map<std::string, std::string> const expected = {{"aac", "AdtsDecoder 2"}, {"mp2", "Mpeg2AudioDecoder 5"}};
  EXPECT_EQ(decoders, expected) << output;
}

} // namespace
