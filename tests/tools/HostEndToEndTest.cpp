// The sample host run end to end on its built-in sample: what it leaves
// (FLV, contact sheet) read by FFmpeg's own tools, its lines, its errors,
// SIGINT, several channels, and a real nginx-rtmp stopped in the middle.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostRun.h"
#include "Oru/PluginRegistry.h"
#include "support/Fixture.h"
#include "tools/ComponentSource.h"
#include "tools/NginxServer.h"

namespace {

// A second or two to stop on a quiet machine; the bound leaves room for a
// loaded one, and the sanitizers' builds run several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double STOP_BOUND_SECONDS = 12;
#else
constexpr double STOP_BOUND_SECONDS = 5;
#endif

std::string OutputPath(std::string const& name) { return OruTest::FixtureDirectory() + "/host-" + name; }

// True when the plug-in the host loads registers that interface.
bool PluginHas(char const* interfaceName) {
  // The plug-in is loaded into the test process once, at the first call, and the result is kept.
  // If loading fails, every interface counts as missing and the tests that need one are skipped or
  // shortened.
  static bool const loaded = Oru::LoadPlugin(ORU_PLUGIN_PATH);
  return loaded && OruHost::ComponentSource::IsRegistered(interfaceName);
}

std::vector<std::string> Host(std::vector<std::string> const& arguments) {
  // The caller's arguments follow the fixed ones, so this does not suit a test that needs a
  // different plug-in; the error test builds its own command for that.
  std::vector<std::string> argv = {ORU_HOST_PATH, "--plugin", ORU_PLUGIN_PATH, "--no-list"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

std::string Probe(std::vector<std::string> const& arguments) {
  std::vector<std::string> argv = {ORU_FFPROBE, "-v", "error"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string output;
  // The last argument, by convention the file, names the failing probe, so the list must not be
  // empty. A failure is recorded but does not stop the caller, which then works with whatever
  // output there was.
  EXPECT_EQ(OruTest::RunProgram(argv, &output), 0) << arguments.back();
  return output;
}

// The newlines are removed, a last line without one still counts, and an empty text gives no
// lines.
std::vector<std::string> Lines(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Times (s) at which the mean luma of the first video stream jumps up (the
// flashes), on the timeline the ffmpeg command gives the file (as for the
// beeps).
std::vector<double> FlashTimes(std::string const& path) {
  OruTest::HostRun_t const run =
      OruTest::RunHost({ORU_FFMPEG, "-nostdin", "-hide_banner", "-i", path, "-map", "0:v:0", "-vf",
                        "signalstats,metadata=print:key=lavfi.signalstats.YAVG", "-f", "null", "-"});
  // The filter's values are read from the error stream, where ffmpeg writes its log. That is why
  // the command keeps the normal log level instead of "-v error".
  std::vector<double> times;
  // Higher than any 8-bit mean luma, so the first picture can never count as a jump.
  double previous = 1000;
  double time = -1;
  for (std::string const& line : Lines(run.err)) {
    std::string::size_type const at = line.find("pts_time:");
    if (at != std::string::npos) {
      // The time stands on a line before the luma it belongs to, so it is kept until that line
      // comes. 9 is the length of "pts_time:", and stod stops at the first character that is not
      // part of the number.
      time = std::stod(line.substr(at + 9));
      continue;
    }
    std::string::size_type const luma = line.find("lavfi.signalstats.YAVG=");
    if (luma != std::string::npos) {
      double const now = std::stod(line.substr(luma + 23));
      // Only a rise of more than 40 from one picture to the next counts: 60 to 110 is a flash, 110
      // to 60 is not.
      if (now > previous + 40) {
        times.push_back(time);
      }
      // Updated for every picture, so a flash that stays bright for several pictures gives only
      // one time, that of its first picture.
      previous = now;
    }
  }
  return times;
}

// Times (s) at which the first audio stream leaves silence (the beeps; the
// tone under them is far below the threshold).
std::vector<double> BeepTimes(std::string const& path) {
  OruTest::HostRun_t const run = OruTest::RunHost({ORU_FFMPEG, "-nostdin", "-hide_banner", "-i", path, "-map", "0:a:0",
                                                   "-af", "silencedetect=n=-15dB:d=0.2", "-f", "null", "-"});
  // A beep starts where silence ends, if silence starts again after it (the
  // end of the stream ends a silence too).
  std::vector<double> times;
  // Negative means that no end of silence is waiting for its beep to be confirmed.
  double pending = -1;
  for (std::string const& line : Lines(run.err)) {
    std::string::size_type const end = line.find("silence_end: ");
    if (end != std::string::npos) {
      pending = std::stod(line.substr(end + 13));
    } else if (line.find("silence_start: ") != std::string::npos && pending >= 0) {
      // An end at 1.0 followed by a start at 1.2 gives a beep at 1.0. An end at 4.0 with no start
      // after it stays pending and is left out.
      times.push_back(pending);
      pending = -1;
    }
  }
  return times;
}

// Decoding times of every packet, by stream, in file order.
std::map<int, std::vector<double>> PacketTimes(std::string const& path) {
  std::map<int, std::vector<double>> times;
  for (std::string const& line :
       Lines(Probe({"-show_entries", "packet=stream_index,dts_time", "-of", "csv=p=0", path}))) {
    int stream = 0;
    double time = 0;
    // Both fields must parse, so a packet whose time ffprobe prints as "N/A" is skipped rather
    // than stored as 0.
    if (std::sscanf(line.c_str(), "%d,%lf", &stream, &time) == 2) {
      times[stream].push_back(time);
    }
  }
  return times;
}

// One byte per pixel, row after row, so a complete image has width x height bytes.
struct Gray_t {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

Gray_t ReadGray(std::string const& jpeg) {
  Gray_t image;
  std::string const size = Probe({"-show_entries", "stream=width,height", "-of", "csv=p=0", jpeg});
  std::sscanf(size.c_str(), "%d,%d", &image.width, &image.height);
  // Converting to gray leaves only brightness, so two sheets can be compared byte by byte without
  // regard to how the JPEG stores colour.
  image.pixels = OruTest::FfmpegOutput({"-i", jpeg, "-pix_fmt", "gray", "-f", "rawvideo", "-"});
  return image;
}

// The default run, once for every test that reads what it left.
class OruHostChain : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!PluginHas("RtmpOutput")) {
      // Leaves s_flv empty, which SetUp takes as the sign to skip every test of the suite.
      return;
    }
    // ctest runs each test in a process of its own, several at once: each
    // process makes its own run.
    std::string const run = "default-" + std::to_string(getpid());
    s_flv = OutputPath(run + ".flv");
    s_sheet = OutputPath(run + "-sheet.jpg");
    // Process ids come round again, so a file of the same name may be left from an earlier run.
    // Removing it keeps old output from passing for this run's.
    std::remove(s_flv.c_str());
    std::remove(s_sheet.c_str());
    // The result is only stored here. SetUp checks it before each test, so a failed run fails
    // every test of the suite with the host's own output.
    s_run = OruTest::RunHost(Host({"--output", s_flv, "--sheet", s_sheet}));
  }

  static void TearDownTestSuite() {
    // The log shares the FLV's name up to the last dot: "default-12.flv" goes with
    // "default-12.log".
    for (std::string const& path : {s_flv, s_sheet, s_flv.substr(0, s_flv.rfind('.')) + ".log"}) {
      std::remove(path.c_str());
    }
  }

  void SetUp() override {
    // Has to come before the status check, because without a run s_run holds no result to judge.
    if (s_flv.empty()) {
      GTEST_SKIP() << "the plug-in has no RTMP output yet";
    }
    ASSERT_EQ(s_run.status, 0) << s_run.out << s_run.err;
  }

  // Shared by all tests of the suite, which only read them; a test that changed one of the files
  // would affect those after it.
  static std::string s_flv;
  static std::string s_sheet;
  static OruTest::HostRun_t s_run;
};

std::string OruHostChain::s_flv;
std::string OruHostChain::s_sheet;
OruTest::HostRun_t OruHostChain::s_run;

TEST_F(OruHostChain, TheFlvHoldsH264At720pOfTheFieldRateAndAac48k) {
  EXPECT_EQ(Probe({"-select_streams", "v", "-show_entries", "stream=codec_name,width,height,field_order,r_frame_rate",
                   "-of", "csv=p=0", s_flv}),
            "h264,1280,720,progressive,50/1\n");
  EXPECT_EQ(Probe({"-select_streams", "a", "-show_entries", "stream=codec_name,sample_rate,channels", "-of", "csv=p=0",
                   s_flv}),
            "aac,48000,2\n");
  // Every picture of the 4 s sample, at the doubled rate.
  std::string const frames = Probe(
      {"-select_streams", "v", "-count_frames", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", s_flv});
  // 4 s x 50 pictures a second = 200, with 198 to 202 accepted.
  EXPECT_NEAR(std::stod(frames), 200, 2) << frames;
}

TEST_F(OruHostChain, TheCaptionsBesideTheSampleComeOutAsA53SideData) {
  std::string const sideData =
      Probe({"-select_streams", "v", "-show_frames", "-show_entries", "frame=side_data_list", "-of", "flat", s_flv});
  EXPECT_NE(sideData.find("ATSC A53 Part 4 Closed Captions"), std::string::npos);
  // The encoder marks every picture's caption data; the text is there only
  // when the host gave it the sample's packets by time.
  OruTest::HostRun_t const captions =
      OruTest::RunHost({ORU_FFMPEG, "-nostdin", "-v", "error", "-f", "lavfi", "-i", "movie=" + s_flv + "[out0+subcc]",
                        "-map", "0:s", "-f", "srt", "-"});
  // The "subcc" output of the movie source offers the captions carried in the pictures as a
  // subtitle stream, which "-map 0:s" picks and the srt format turns into plain text to search.
  EXPECT_NE(captions.out.find("ORU HOST CAPTIONS"), std::string::npos) << captions.out << captions.err;
}

TEST_F(OruHostChain, NoTimestampGoesBackAndPicturesAndSoundsStayInStepAtTheMarks) {
  for (auto const& [stream, times] : PacketTimes(s_flv)) {
    SCOPED_TRACE("stream " + std::to_string(stream));
    ASSERT_FALSE(times.empty());
    for (size_t i = 1; i < times.size(); ++i) {
      // Equal neighbouring times are accepted, only a step back fails. Each stream is checked by
      // itself, so the order between streams plays no part here.
      ASSERT_GE(times[i], times[i - 1]) << "packet " << i;
    }
  }
  // The sample goes through the same detection as the output, so a delay of the detection itself
  // appears on both sides and cancels out.
  std::vector<double> const sourceFlashes = FlashTimes(ORU_SAMPLE_PATH);
  std::vector<double> const sourceBeeps = BeepTimes(ORU_SAMPLE_PATH);
  std::vector<double> const flashes = FlashTimes(s_flv);
  std::vector<double> const beeps = BeepTimes(s_flv);
  ASSERT_EQ(sourceFlashes.size(), 2u);
  ASSERT_EQ(sourceBeeps.size(), 2u);
  // The sizes are asserted before the loop below uses the marks by index.
  ASSERT_EQ(flashes.size(), 2u);
  ASSERT_EQ(beeps.size(), 2u);
  // One AAC frame plus 20 ms of the source's own offset.
  double const bound = 1024.0 / 48000 + 0.020;
  for (size_t mark = 0; mark < 2; ++mark) {
    // Only the distance from flash to beep is compared, so a shift of the whole output does not
    // matter. With 1.00 - 0.98 = 0.02 in the source and 1.10 - 1.09 = 0.01 in the output, the
    // difference is 0.01 s, within the bound of about 0.041 s.
    double const source = sourceFlashes[mark] - sourceBeeps[mark];
    double const output = flashes[mark] - beeps[mark];
    EXPECT_NEAR(output, source, bound) << "mark " << mark << ": flash " << flashes[mark] << " beep " << beeps[mark]
                                       << ", in the source flash " << sourceFlashes[mark] << " beep "
                                       << sourceBeeps[mark];
  }
}

TEST_F(OruHostChain, TheRunReportsProgressASummaryPerComponentAndTheContactSheet) {
  EXPECT_NE(s_run.out.find(" | speed "), std::string::npos) << s_run.out;
  for (char const* component :
       {"UrlContainer", "VideoDecoder", "PictureDeinterlacer", "SubtitleOverlay", "PictureScaler", "AvcEncoder",
        "AudioDecoder", "SoundSampleRateConverter", "AacEncoder", "RtmpOutput"}) {
    // A row begins with the channel number. The space after the name keeps a longer name with the
    // same beginning from matching.
    EXPECT_NE(s_run.out.find(std::string("0       ") + component + " "), std::string::npos) << component;
  }
  EXPECT_NE(s_run.out.find("): " + s_sheet + "\n"), std::string::npos) << s_run.out;
  EXPECT_EQ(Probe({"-show_entries", "stream=codec_name,width", "-of", "csv=p=0", s_sheet}), "mjpeg,640\n");
}

TEST(OruHostSheet, TheSubtitleIsBurntIntoTheContactSheetPictures) {
  std::string const burnt = OutputPath("burnt-sheet.jpg");
  std::string const plain = OutputPath("plain-sheet.jpg");
  for (auto const& [sheet, subtitles] : {std::pair{burnt, true}, std::pair{plain, false}}) {
    // The two runs differ only in "--no-subtitles" and the file they write, so a clear difference
    // between the sheets comes from the subtitles.
    std::vector<std::string> arguments = {"--discard", "--sheet", sheet, "--no-progress"};
    if (!subtitles) {
      arguments.push_back("--no-subtitles");
    }
    OruTest::HostRun_t const run = OruTest::RunHost(Host(arguments));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }
  Gray_t const with = ReadGray(burnt);
  Gray_t const without = ReadGray(plain);
  ASSERT_EQ(with.width, without.width);
  ASSERT_EQ(with.height, without.height);
  // Equal sizes are needed before the loop reads both images with one index.
  ASSERT_EQ(with.pixels.size(), without.pixels.size());
  ASSERT_FALSE(with.pixels.empty());
  // Pixels that differ clearly: only where a subtitle lies.
  size_t differing = 0;
  for (size_t i = 0; i < with.pixels.size(); ++i) {
    // A difference of up to 48 is put down to JPEG coding: 100 against 148 does not count, 100
    // against 149 does.
    differing += std::abs(int(with.pixels[i]) - int(without.pixels[i])) > 48 ? 1 : 0;
  }
  EXPECT_GT(differing, 200u);
  // The upper limit matters as well: if a quarter or more of the sheet differed, the pictures
  // themselves would not match, and the subtitle would not be the cause.
  EXPECT_LT(differing, with.pixels.size() / 4);
}

// ---- Errors, signals, channels ----

TEST(OruHostErrors, EachFailureGivesOneLineNamingItAndANonZeroExitWithoutHanging) {
  std::string const emptyPlugin = ORU_EMPTY_PLUGIN_PATH;
  struct Case_t {
    char const* what;
    std::vector<std::string> arguments;
    // The complete expected error output. Empty means that only its beginning and the number of
    // lines are checked.
    std::string line;
  };
  std::vector<Case_t> cases = {
      {"input that does not exist",
       {"--input", "/nonexistent/input.ts"},
       "oru-host: cannot open input /nonexistent/input.ts: No such file or directory\n"},
      {"network input that never answers",
       {"--input", "tcp://127.0.0.1:9/x.ts", "--open-timeout", "1", "--discard"},
       "oru-host: cannot open input tcp://127.0.0.1:9/x.ts: no streams within 1 s\n"},
      {"RTSP input that never answers",
       {"--input", "rtsp://127.0.0.1:9/x", "--open-timeout", "1", "--discard"},
       "oru-host: cannot open input rtsp://127.0.0.1:9/x: no streams within 1 s\n"},
      {"output directory that does not exist",
       {"--output", "/nonexistent/out.flv"},
       "oru-host: cannot write output /nonexistent/out.flv: No such file or directory\n"},
      {"missing component", {"--plugin", emptyPlugin}, "oru-host: no Oru::UrlContainer registered under \"ffmpeg\"\n"},
      {"caption file that does not parse",
       {"--captions", ORU_HOST_PATH, "--discard"},
       ""}, // checked by its start below
  };
  // Without an RTMP output the host would fail for the missing component instead, with a different
  // line, so the case is added only when the interface is registered.
  if (PluginHas("RtmpOutput")) {
    cases.push_back({"output that refuses the connection",
                     {"--rtmp", "rtmp://127.0.0.1:9/live/secretkey", "--connect-timeout", "1"},
                     "oru-host: output refused: rtmp://127.0.0.1:9/live/*** did not connect\n"});
  }
  for (Case_t const& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> arguments = Host(c.arguments);
    // Host() always names the real plug-in. A command built here makes sure that the empty one is
    // the only one loaded.
    if (c.arguments.front() == "--plugin") {
      arguments = {ORU_HOST_PATH, "--no-list", "--plugin", emptyPlugin};
    }
    OruTest::HostRun_t const run = OruTest::RunHost(arguments, {.timeoutSeconds = 30});
    EXPECT_FALSE(run.timedOut);
    // The exit status has to be exactly 1, so ending by a signal or with some other code fails
    // too.
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    if (c.line.empty()) {
      // rfind with position 0 asks whether the text starts with the prefix. The rest of the line
      // depends on the bytes of the host program, used here as a caption file, so it is not
      // compared.
      EXPECT_EQ(run.err.rfind("oru-host: captions ", 0), 0u) << run.err;
      EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    } else {
      // The whole error output is compared, so a second line fails the test as surely as a wrong
      // one.
      EXPECT_EQ(run.err, c.line);
    }
    EXPECT_EQ((run.out + run.err).find("secretkey"), std::string::npos);
    // Tighter than the 30 s timeout of the run, so a slow failure is caught as well as a hang.
    EXPECT_LT(run.seconds, 15) << c.what;
  }
}

TEST(OruHostSignals, SigintDrainsTheChainWritesTheOutputAndTheSummaryAndStopsSoon) {
  std::string const flv = OutputPath("sigint.flv");
  std::remove(flv.c_str());
  OruTest::HostRunOptions_t options;
  // The signal goes out when this text appears in the output, the start of the progress line at
  // one second. The run therefore needs "--progress".
  options.interruptWhen = "00:01.0 | ";
  bool const output = PluginHas("RtmpOutput");
  OruTest::HostRun_t const run = OruTest::RunHost(
      Host({output ? "--output" : "--discard", output ? flv : "--no-list", "--loop", "--duration", "60", "--progress"}),
      options);
  // 130 is 128 plus 2, the number of SIGINT. With "--loop" and a duration of 60 s the host would
  // not have ended by itself this early.
  EXPECT_EQ(run.status, 130) << run.out << run.err;
  EXPECT_GE(run.secondsAfterSignal, 0);
  EXPECT_LT(run.secondsAfterSignal, STOP_BOUND_SECONDS);
  EXPECT_NE(run.out.find("Summary after "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("(stopped by signal)"), std::string::npos) << run.out;
  // With "--discard" there is no file to probe. In that case the second argument above is a
  // repeated "--no-list", which only fills the place of the file name.
  if (!output) {
    return;
  }
  // What the chain held when it stopped is in a readable file.
  std::string const frames =
      Probe({"-select_streams", "v", "-count_frames", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", flv});
  EXPECT_GT(std::stoi(frames), 0);
}

TEST(OruHostChannels, EveryChannelHasItsOwnChainAndOutput) {
  std::string const sheet = OutputPath("channels-sheet.jpg");
  OruTest::HostRun_t const run =
      OruTest::RunHost(Host({"--discard", "--channels", "2", "--duration", "1", "--sheet", sheet, "--no-progress"}));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  for (unsigned channel : {0u, 1u}) {
    SCOPED_TRACE(channel);
    unsigned long pictures = 0, sounds = 0;
    std::string const format = "Channel " + std::to_string(channel) + ": %lu pictures, %lu sounds";
    bool found = false;
    for (std::string const& line : Lines(run.out)) {
      // Once a line has matched, sscanf is not called again, so later lines cannot overwrite the
      // two numbers.
      found = found || std::sscanf(line.c_str(), format.c_str(), &pictures, &sounds) == 2;
    }
    ASSERT_TRUE(found) << run.out;
    // One second gives 50 pictures. Its sound is 48000 / 1024, about 47 AAC frames, so 40 leaves
    // some room.
    EXPECT_GE(pictures, 50u);
    EXPECT_GE(sounds, 40u);
    EXPECT_NE(run.out.find(std::to_string(channel) + "       AvcEncoder "), std::string::npos);
  }
  EXPECT_TRUE(std::filesystem::exists(sheet));
  // Channel 0 keeps the given name, and channel 1 gets its number before the extension.
  EXPECT_TRUE(std::filesystem::exists(OutputPath("channels-sheet-1.jpg")));
}

// Progressive 25 frames a second without audio: every picture goes out,
// though no sound comes to start the output with, and the input does not
// wait on an encoder whose delay is longer than at 50 frames a second.
TEST(OruHostInputs, AProgressiveInputWithoutAudioGoesThroughAtFullSpeed) {
  std::string const input =
      OruTest::Fixture("host/1080p25-h264-3s.ts", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-t", "3",
                                                   "-c:v", "libx264", "-preset", "ultrafast", "-f", "mpegts"});
  OruTest::HostRun_t const run = OruTest::RunHost(
      Host({"--input", input, "--discard", "--no-progress", "--sheet", OutputPath("progressive-sheet.jpg")}),
      {.timeoutSeconds = 60});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // 3 s x 25 = 75: progressive pictures are not doubled to the field rate as those of the
  // interlaced sample are.
  EXPECT_NE(run.out.find("Channel 0: 75 pictures, 0 sounds"), std::string::npos) << run.out;
  EXPECT_LT(run.seconds, 20);
}

// An HLS playlist of the sample goes through the HLS container.
TEST(OruHostInputs, AnHlsPlaylistGoesThroughTheHlsContainer) {
  std::string const directory = OutputPath("hls");
  // Segments of an earlier run would otherwise stay beside the new ones.
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  std::string const playlist = directory + "/index.m3u8";
  // The streams are copied, not encoded again, so the pictures stay interlaced and come out at 50
  // a second. A "vod" playlist is closed with an end mark, which lets the run finish by itself.
  ASSERT_EQ(
      OruTest::RunProgram({ORU_FFMPEG, "-nostdin", "-v", "error", "-i", ORU_SAMPLE_PATH, "-map", "0:v", "-map", "0:a:0",
                           "-c", "copy", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", playlist}),
      0);
  OruTest::HostRun_t const run =
      OruTest::RunHost(Host({"--input", playlist, "--discard", "--no-progress", "--sheet", directory + "/sheet.jpg"}),
                       {.timeoutSeconds = 60});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // The summary row shows which container did the work; the picture counts alone would look the
  // same with another one.
  EXPECT_NE(run.out.find("0       HlsContainer "), std::string::npos) << run.out;
  unsigned long pictures = 0, sounds = 0;
  bool found = false;
  for (std::string const& line : Lines(run.out)) {
    found = found || std::sscanf(line.c_str(), "Channel 0: %lu pictures, %lu sounds", &pictures, &sounds) == 2;
  }
  ASSERT_TRUE(found) << run.out;
  EXPECT_GE(pictures, 190u); // 4 s at 50 pictures a second
  // 4 s of sound at 48 kHz is 187.5 AAC frames, so the limit lies a little below that.
  EXPECT_GE(sounds, 180u);
}

TEST(OruHostNginx, TheOutputReconnectsAfterTheServerStopsAndTheRecordingGoesOn) {
  if (!PluginHas("RtmpOutput")) {
    GTEST_SKIP() << "the plug-in has no RTMP output yet";
  }
  // The server is a program and must be executable, while its module is only loaded and has to be
  // readable.
  if (access(OruHost::NginxServer::NGINX, X_OK) != 0 || access(OruHost::NginxServer::RTMP_MODULE, R_OK) != 0) {
    GTEST_SKIP() << "nginx with the RTMP module is not installed";
  }
  std::string const directory = OutputPath("nginx");
  // Clears old recordings, so the files counted at the end all come from this run.
  std::filesystem::remove_all(directory);
  OruHost::NginxServer server;
  std::string error;
  ASSERT_TRUE(server.Start(directory, error)) << error;
  auto recordings = [&] {
    std::vector<std::pair<std::string, uintmax_t>> files;
    for (auto const& entry : std::filesystem::directory_iterator(server.GetRecordingDirectory())) {
      files.emplace_back(entry.path().string(), entry.file_size());
    }
    // Sorted by path, so the caller's back() is the newest recording as long as the names sort by
    // time.
    std::sort(files.begin(), files.end());
    return files;
  };
  // Mid-run: the server goes away for a second and comes back on its port.
  OruTest::HostRunOptions_t options;
  // Once a second of pictures has gone out.
  options.ready = [](std::string const& out) {
    for (std::string const& line : Lines(out)) {
      unsigned long pictures = 0;
      // The progress line begins with the elapsed time, so the scan starts at the "| out " part.
      // Lines without it are passed over.
      std::string::size_type const at = line.find("| out ");
      if (at != std::string::npos && std::sscanf(line.c_str() + at, "| out %lu pictures", &pictures) == 1 &&
          pictures >= 50) {
        return true;
      }
    }
    return false;
  };
  options.when = [&] {
    // The host keeps running during the pause, so its output loses the server in the middle of a
    // stream. The same directory is used for the restart, which keeps the first recording.
    server.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string restartError;
    EXPECT_TRUE(server.Start(directory, restartError)) << restartError;
  };
  // The sample lasts only 4 s, so "--loop" is needed to fill 8 s, which leaves several seconds
  // after the pause for the second recording.
  OruTest::HostRun_t const run = OruTest::RunHost(Host({"--rtmp", server.GetUrl("channel"), "--loop", "--duration", "8",
                                                        "--progress", "--sheet", OutputPath("nginx-sheet.jpg")}),
                                                  options);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // Stopped before the files are listed, so that nothing is still writing to them while their
  // sizes are read.
  server.Stop();
  // A recording before the stop and one after it, each with pictures.
  std::vector<std::pair<std::string, uintmax_t>> const files = recordings();
  // A recording ends with its connection, so the publish after the restart opens a new file.
  ASSERT_GE(files.size(), 2u) << run.out;
  for (auto const& [path, size] : files) {
    SCOPED_TRACE(path);
    EXPECT_GT(size, 0u);
  }
  std::string const frames = Probe({"-select_streams", "v", "-count_frames", "-show_entries", "stream=nb_read_frames",
                                    "-of", "csv=p=0", files.back().first});
  // More than 50 pictures is over a second of video in the last file, so the host kept sending
  // after it had connected again.
  EXPECT_GT(std::stoi(frames), 50) << "the recording goes on after the reconnection";
  // The progress line counts the reconnection.
  EXPECT_EQ(run.out.find("| reconnects 0\nSummary"), std::string::npos) << run.out;
}

} // namespace
