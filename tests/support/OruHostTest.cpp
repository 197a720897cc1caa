// The sample host end to end: it loads the plug-in, lists the registrations
// and runs its built-in sample through the chain; the input comes through
// the URL container and every access unit of the first audio stream becomes
// one sound of the plug-in's decoder, every picture of the interlaced video
// two of the deinterlacer, each scaled to 1280x720.

#include <cstdio>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "support/Fixture.h"

namespace {

size_t Packets(std::string const& path, std::string const& stream) {
  std::string output;
  EXPECT_EQ(OruTest::RunProgram({ORU_FFPROBE, "-v", "error", "-select_streams", stream, "-count_packets",
                                 "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path},
                                &output),
            0);
  return output.empty() ? 0 : std::stoul(output);
}

struct Row_t {
  unsigned long in = 0;
  unsigned long out = 0;
  unsigned long drops = 0;
};

// The summary table's rows of channel 0, by component.
std::map<std::string, Row_t> SummaryRows(std::string const& output) {
  std::map<std::string, Row_t> rows;
  std::istringstream lines(output);
  for (std::string text; std::getline(lines, text);) {
    char component[64] = {};
    Row_t row;
    if (std::sscanf(text.c_str(), "0 %63s %lu %lu %lu", component, &row.in, &row.out, &row.drops) == 4) {
      rows[component] = row;
    }
  }
  return rows;
}

TEST(OruHost, RunsTheBuiltInSampleThroughThePluginsDecodersDeinterlacerAndScaler) {
  std::string output;
  ASSERT_EQ(OruTest::RunProgram({ORU_HOST_PATH, "--plugin", ORU_PLUGIN_PATH, "--sample", ORU_SAMPLE_PATH, "--discard",
                                 "--no-progress", "--sheet", OruTest::FixtureDirectory() + "/host-support-sheet.jpg"},
                                &output),
            0)
      << output;
  EXPECT_NE(output.find("  Oru::AdtsDecoder                ffmpeg\n"), std::string::npos) << output;
  // The input through the URL container: MPEG-2 video, AAC in ADTS, MP2.
  EXPECT_NE(output.find("Channel 0: program 1 (kind 2): pid 0 type 14, pid 1 type 4, pid 2 type 2\n"),
            std::string::npos)
      << output;

  std::map<std::string, Row_t> const rows = SummaryRows(output);
  ASSERT_EQ(rows.count("AudioDecoder"), 1u) << output;
  size_t const audioUnits = Packets(ORU_SAMPLE_PATH, "a:0");
  size_t const videoUnits = Packets(ORU_SAMPLE_PATH, "v:0");
  EXPECT_EQ(rows.at("AudioDecoder").in, audioUnits);
  EXPECT_EQ(rows.at("AudioDecoder").out, audioUnits); // one sound per unit
  EXPECT_EQ(rows.at("VideoDecoder").in, videoUnits);
  unsigned long const pictures = rows.at("VideoDecoder").out;
  EXPECT_GE(pictures, videoUnits - 2) << "at most the leading B pictures of an open group are lost";
  EXPECT_EQ(rows.at("PictureDeinterlacer").out, 2 * pictures); // one picture per field
  EXPECT_EQ(rows.at("PictureScaler").out, 2 * pictures);
  for (auto const& [component, row] : rows) {
    EXPECT_EQ(row.drops, 0u) << component;
  }
}

} // namespace
