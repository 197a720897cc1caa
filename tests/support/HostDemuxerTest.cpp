// The host-side demultiplexer against ffprobe: the same packets in the same
// order, their times, the codec descriptions and the frame types a host's
// own demultiplexer gives.

#include <cmath>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "support/Fixture.h"
#include "tools/HostDemuxer.h"

namespace {

using OruHost::HostDemuxer;

// One packet of a stream as ffprobe lists it.
struct ProbedPacket_t {
  // NAN stands for a packet without a time. It makes every later time comparison fail, so such a
  // packet cannot pass unnoticed.
  double pts = NAN; // seconds
  long long pos = -1;
  char type = '?'; // picture type of the frame decoded from it (video)
};

// Runs ffprobe and splits each line at its commas. The first field is the kind of entry, such as
// "packet" or "frame", and the values follow. An empty last field is dropped by getline, so
// callers check a row's size before they index it. The status is checked with EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::vector<std::vector<std::string>> ProbeCsv(std::vector<std::string> arguments) {
  std::vector<std::string> argv = {ORU_FFPROBE, "-v", "error", "-of", "csv"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string output;
  EXPECT_EQ(OruTest::RunProgram(argv, &output), 0);
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ',');) {
      fields.push_back(field);
    }
    rows.push_back(fields);
  }
  return rows;
}

// Packets of stream `index` (within its type) in file order, with the
// picture type of the frame each one decodes to.
std::vector<ProbedPacket_t> ProbePackets(std::string const& path, std::string const& streamSpecifier) {
  std::vector<ProbedPacket_t> packets;
  for (auto const& row : ProbeCsv({"-select_streams", streamSpecifier, "-show_entries", "packet=pts_time,pos", path})) {
    // ffprobe prints the values in its own order, whatever the order of the request, so row[1] is
    // the time and row[2] the byte position.
    if (row.size() >= 3 && row[0] == "packet") {
      ProbedPacket_t packet;
      packet.pts = row[1] == "N/A" ? NAN : std::stod(row[1]);
      packet.pos = row[2] == "N/A" ? -1 : std::stoll(row[2]);
      packets.push_back(packet);
    }
  }
  // Frames are listed in display order but packets in file order, so the two lists cannot be
  // paired by index. With B pictures the packets may run I P B B while the frames run I B B P. The
  // byte position of the packet, which ffprobe gives for both, links them.
  if (streamSpecifier[0] == 'v') {
    std::map<long long, char> types;
    for (auto const& row :
         ProbeCsv({"-select_streams", streamSpecifier, "-show_entries", "frame=pkt_pos,pict_type", path})) {
      if (row.size() >= 3 && row[0] == "frame") {
        types[std::stoll(row[1])] = row[2].empty() ? '?' : row[2][0];
      }
    }
    for (auto& packet : packets) {
      // A packet with no frame at its position gets '?', the same letter TypeLetter() gives for a
      // type it does not know.
      packet.type = types.count(packet.pos) ? types[packet.pos] : '?';
    }
  }
  return packets;
}

// Uses ffprobe's letters, so that the types of a whole stream can be compared as one string.
char TypeLetter(Oru::VideoAccessUnit::FrameType_e type) {
  switch (type) {
  case Oru::VideoAccessUnit::FRAME_TYPE_I:
    return 'I';
  case Oru::VideoAccessUnit::FRAME_TYPE_P:
    return 'P';
  case Oru::VideoAccessUnit::FRAME_TYPE_B:
    return 'B';
  default:
    return '?';
  }
}

// The base counts ticks of 90 kHz. The tolerance of one tick covers the rounding of times that are
// no whole number of ticks and of the decimals ffprobe prints. For example, 1024 samples at 44100
// Hz last 2089.8 ticks: 2090 ticks differ from that by about 0.000002 s, well below the 0.000011 s
// allowed.
void ExpectSameTimes(std::vector<Oru::Pcr> const& times, std::vector<ProbedPacket_t> const& probed) {
  // A failed ASSERT leaves only this helper, not the test that called it. It keeps the loop from
  // indexing past the shorter list.
  ASSERT_EQ(times.size(), probed.size());
  for (size_t i = 0; i < times.size(); ++i) {
    ASSERT_TRUE(times[i].IsValid()) << "unit " << i;
    EXPECT_NEAR(static_cast<double>(times[i].GetBase()) / 90000.0, probed[i].pts, 1.0 / 90000) << "unit " << i;
    // Times are expected in whole 90 kHz ticks, with nothing in the finer extension part.
    EXPECT_EQ(times[i].GetExtension(), 0) << "unit " << i;
  }
}

// One source encoding and the description the demultiplexer must give for it. The name serves
// twice: it ends the fixture's file name and, with its punctuation replaced, names the test.
struct VideoCase {
  char const* name;
  std::vector<std::string> encode; // ffmpeg arguments after the source
  Oru::VideoCodecInfo_t::Codec_e codec;
  Oru::VideoCodecInfo_t::Profile_e profile;
  Oru::PictureInfo_t::ScanType_e scan;
};

class HostDemuxerVideoTest : public ::testing::TestWithParam<VideoCase> {};

// Every packet becomes one unit with the packet's time and the type of the
// picture it codes; length-prefixed H.264 and HEVC arrive as start codes.
TEST_P(HostDemuxerVideoTest, GivesEveryPacketWithItsTimeAndFrameType) {
  VideoCase const& c = GetParam();
  //   ffmpeg -f lavfi -i testsrc2=size=320x240:rate=25 -t 1 <encode...> host-video-<name>
  std::vector<std::string> arguments = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "1"};
  // The arguments follow the input, so they apply to the output. Each case gives its own "-f",
  // which sets the container whatever the name's extension. One second at 25 frames per second
  // makes a fixture of 25 pictures.
  arguments.insert(arguments.end(), c.encode.begin(), c.encode.end());
  std::string const path = OruTest::Fixture(std::string("host-video-") + c.name, arguments);
  ASSERT_FALSE(path.empty());

  std::vector<Oru::VideoAccessUnit> const units = HostDemuxer::ReadVideo(path);
  std::vector<ProbedPacket_t> const probed = ProbePackets(path, "v:0");
  // The loop below indexes both lists with one counter, so a difference in length has to end the
  // test here.
  ASSERT_EQ(units.size(), probed.size());
  std::vector<Oru::Pcr> times;
  std::string types;
  std::string expectedTypes;
  for (size_t i = 0; i < units.size(); ++i) {
    times.push_back(units[i].GetPts());
    types += TypeLetter(units[i].GetFrameType());
    expectedTypes += probed[i].type;
    EXPECT_EQ(units[i].GetCodecInfo().codec, c.codec);
    // Transport streams already carry H.264 with start codes, while MP4 stores a length before
    // each NAL unit, which the demultiplexer has to replace. Both the three-byte form 00 00 01 and
    // the four-byte form 00 00 00 01 are accepted. A length left in place, say 700 bytes as 00 00
    // 02 BC, fails the check.
    if (c.codec != Oru::VideoCodecInfo_t::CODEC_MPEG2) {
      Tz::CSlice<unsigned char> const& data = units[i].GetData();
      ASSERT_GE(data.GetSize(), 4u);
      bool const startCode = data[0] == 0 && data[1] == 0 && (data[2] == 1 || (data[2] == 0 && data[3] == 1));
      EXPECT_TRUE(startCode) << "unit " << i;
    }
  }
  // Both strings are in file order, so one comparison covers every type and a failure shows the
  // two sequences whole.
  EXPECT_EQ(types, expectedTypes);
  // Without B pictures, file order and display order would be the same, and the time comparison
  // could not reveal units given in the wrong order or with decoding times.
  EXPECT_NE(types.find('B'), std::string::npos) << "the fixture should hold B pictures";
  ExpectSameTimes(times, probed);

  // The codec was checked for each unit above; the rest of the description is checked on the first
  // unit only.
  Oru::VideoCodecInfo_t const& info = units.front().GetCodecInfo();
  EXPECT_EQ(info.profile, c.profile);
  EXPECT_EQ(info.picture.width, 320);
  EXPECT_EQ(info.picture.height, 240);
  // Compares the ratio, so 25/1 and 50/2 both pass. The factor 1.0 avoids integer division, which
  // would drop any fraction of the rate.
  EXPECT_EQ(info.picture.frameRateNum * 1.0 / info.picture.frameRateDen, 25.0);
  EXPECT_EQ(info.picture.pixelFormat.format, Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P);
  EXPECT_EQ(info.picture.scanType, c.scan);
}

// The cases cover both containers for H.264 and both scan types for MPEG-2. A group length of 12
// with up to two B pictures in a row gives all three picture types within one second. For the
// interlaced case, setfield marks the frames as top field first and the two flags turn on
// interlaced coding. x265 takes the same settings through its own parameter string.
INSTANTIATE_TEST_SUITE_P(
    Codecs, HostDemuxerVideoTest,
    ::testing::Values(VideoCase{"mpeg2.ts",
                                {"-c:v", "mpeg2video", "-g", "12", "-bf", "2", "-f", "mpegts"},
                                Oru::VideoCodecInfo_t::CODEC_MPEG2,
                                Oru::VideoCodecInfo_t::PROFILE_MPEG2_MAIN,
                                Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE},
                      VideoCase{"mpeg2-interlaced.ts",
                                {"-vf", "setfield=tff", "-c:v", "mpeg2video", "-flags", "+ildct+ilme", "-g", "12",
                                 "-bf", "2", "-f", "mpegts"},
                                Oru::VideoCodecInfo_t::CODEC_MPEG2,
                                Oru::VideoCodecInfo_t::PROFILE_MPEG2_MAIN,
                                Oru::PictureInfo_t::SCAN_TYPE_INTERLACED},
                      VideoCase{"h264.mp4",
                                {"-c:v", "libx264", "-profile:v", "high", "-g", "12", "-bf", "2", "-f", "mp4"},
                                Oru::VideoCodecInfo_t::CODEC_AVC,
                                Oru::VideoCodecInfo_t::PROFILE_AVC_HIGH,
                                Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE},
                      VideoCase{"h264.ts",
                                {"-c:v", "libx264", "-profile:v", "main", "-g", "12", "-bf", "2", "-f", "mpegts"},
                                Oru::VideoCodecInfo_t::CODEC_AVC,
                                Oru::VideoCodecInfo_t::PROFILE_AVC_MAIN,
                                Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE},
                      VideoCase{"hevc.mp4",
                                {"-c:v", "libx265", "-x265-params", "log-level=error:bframes=2:keyint=12", "-f", "mp4"},
                                Oru::VideoCodecInfo_t::CODEC_HEVC,
                                Oru::VideoCodecInfo_t::PROFILE_HEVC_MAIN,
                                Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE}),
    [](::testing::TestParamInfo<VideoCase> const& testInfo) {
      std::string name = testInfo.param.name;
      for (char& letter : name) {
        // GoogleTest accepts only letters, digits and underscores in a test name, so "h264.mp4"
        // becomes "h264_mp4". The cast matters because isalnum() is undefined for negative char
        // values.
        letter = std::isalnum(static_cast<unsigned char>(letter)) ? letter : '_';
      }
      return name;
    });

// One audio encoding, the option to read it with and the description expected. The name is used as
// in VideoCase.
struct AudioCase {
  char const* name;
  std::vector<std::string> encode;
  bool rawAac;
  Oru::AudioCodecInfo_t::Codec_e codec;
  uint32_t rate;
  Oru::AudioCodecInfo_t::ChannelConfig_e channels;
  size_t cut; // bytes the unit lacks compared with the packet
};

class HostDemuxerAudioTest : public ::testing::TestWithParam<AudioCase> {};

// Each audio packet becomes one unit with the packet's time and the stream's
// description; raw AAC loses its ADTS header and carries its configuration.
TEST_P(HostDemuxerAudioTest, GivesEveryPacketWithItsDescription) {
  AudioCase const& c = GetParam();
  //   ffmpeg -f lavfi -i "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*550*t):s=44100:d=1" <encode...> host-audio-<name>
  std::vector<std::string> arguments = {"-f", "lavfi", "-i",
                                        "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*550*t):s=44100:d=1"};
  arguments.insert(arguments.end(), c.encode.begin(), c.encode.end());
  std::string const path = OruTest::Fixture(std::string("host-audio-") + c.name, arguments);
  ASSERT_FALSE(path.empty());

  HostDemuxer::Options_t options;
  // This decides whether AAC is requested without its ADTS header. The adts.aac and
  // raw-from-adts.aac cases encode alike and differ in this option, so a difference between their
  // units comes from it.
  options.rawAac = c.rawAac;
  std::vector<Oru::AudioAccessUnit> const units = HostDemuxer::ReadAudio(path, options);
  std::vector<ProbedPacket_t> const probed = ProbePackets(path, "a:0");
  std::vector<std::string> sizes;
  // The sizes come from a run of their own because ProbePackets() reads only times and positions.
  // A row without a size still adds an entry, so that the indexes stay aligned with the packets.
  for (auto const& row : ProbeCsv({"-select_streams", "a:0", "-show_entries", "packet=size", path})) {
    sizes.push_back(row.size() >= 2 ? row[1] : "");
  }
  // Both counts must agree before the loop, which uses one index for the units and the sizes.
  ASSERT_EQ(units.size(), probed.size());
  ASSERT_EQ(sizes.size(), units.size());
  std::vector<Oru::Pcr> times;
  for (size_t i = 0; i < units.size(); ++i) {
    times.push_back(units[i].GetPts());
    // Adding the cut to the unit's size avoids an unsigned subtraction that could wrap. With a cut
    // of 7, a packet of 200 bytes must give a unit of 193.
    ASSERT_EQ(units[i].GetSize() + c.cut, std::stoull(sizes[i])) << "unit " << i;
    // The description is checked on every unit, as each one carries its own.
    Oru::AudioCodecInfo_t const& info = units[i].GetCodecInfo();
    ASSERT_EQ(info.codec, c.codec) << "unit " << i;
    ASSERT_EQ(info.sampleRate, c.rate) << "unit " << i;
    ASSERT_EQ(info.channelConfig, c.channels) << "unit " << i;
  }
  ExpectSameTimes(times, probed);
}

// The cut of 7 is the length of an ADTS header without a checksum. raw.m4a expects the same raw
// codec with a cut of 0, because MP4 stores AAC without that header and nothing is left to remove.
// The LATM case also keeps its packets whole. The mono case mixes the two source channels into one
// with "-ac 1", so that the channel description is tested with more than one value.
INSTANTIATE_TEST_SUITE_P(Framings, HostDemuxerAudioTest,
                         ::testing::Values(AudioCase{"adts.aac",
                                                     {"-c:a", "aac", "-f", "adts"},
                                                     false,
                                                     Oru::AudioCodecInfo_t::CODEC_AAC_ADTS,
                                                     44100,
                                                     Oru::AudioCodecInfo_t::CHANNEL_CONFIG_STEREO,
                                                     0},
                                           AudioCase{"adts-in.ts",
                                                     {"-c:a", "aac", "-f", "mpegts"},
                                                     false,
                                                     Oru::AudioCodecInfo_t::CODEC_AAC_ADTS,
                                                     44100,
                                                     Oru::AudioCodecInfo_t::CHANNEL_CONFIG_STEREO,
                                                     0},
                                           AudioCase{"raw-from-adts.aac",
                                                     {"-c:a", "aac", "-f", "adts"},
                                                     true,
                                                     Oru::AudioCodecInfo_t::CODEC_AAC,
                                                     44100,
                                                     Oru::AudioCodecInfo_t::CHANNEL_CONFIG_STEREO,
                                                     7},
                                           AudioCase{"raw.m4a",
                                                     {"-c:a", "aac", "-f", "mp4"},
                                                     false,
                                                     Oru::AudioCodecInfo_t::CODEC_AAC,
                                                     44100,
                                                     Oru::AudioCodecInfo_t::CHANNEL_CONFIG_STEREO,
                                                     0},
                                           AudioCase{"loas.latm",
                                                     {"-c:a", "aac", "-f", "latm"},
                                                     false,
                                                     Oru::AudioCodecInfo_t::CODEC_AAC_LATM,
                                                     44100,
                                                     Oru::AudioCodecInfo_t::CHANNEL_CONFIG_STEREO,
                                                     0},
                                           AudioCase{"mono.mp2",
                                                     {"-ac", "1", "-c:a", "mp2", "-f", "mp2"},
                                                     false,
                                                     Oru::AudioCodecInfo_t::CODEC_MPEG_AUDIO,
                                                     44100,
                                                     Oru::AudioCodecInfo_t::CHANNEL_CONFIG_MONO,
                                                     0}),
                         [](::testing::TestParamInfo<AudioCase> const& testInfo) {
                           std::string name = testInfo.param.name;
                           for (char& letter : name) {
                             // "raw-from-adts.aac" becomes "raw_from_adts_aac". The results must
                             // also stay distinct, since GoogleTest refuses two tests of a suite
                             // with the same name.
                             letter = std::isalnum(static_cast<unsigned char>(letter)) ? letter : '_';
                           }
                           return name;
                         });

TEST(HostDemuxer, AFileThatCannotBeOpenedGivesNoStreamsAndNoUnits) {
  HostDemuxer demuxer;
  // After a failed Open() the object must still answer calls: it lists no streams, and Read()
  // returns false just as a caller's read loop needs in order to end.
  EXPECT_FALSE(demuxer.Open("/nonexistent/sample.ts"));
  EXPECT_TRUE(demuxer.GetStreams().empty());
  HostDemuxer::Unit_t unit;
  EXPECT_FALSE(demuxer.Read(unit));
  // The static reader has no status to return, so a failure to open shows as an empty vector.
  EXPECT_TRUE(HostDemuxer::ReadAudio("/nonexistent/sample.ts").empty());
}

} // namespace
