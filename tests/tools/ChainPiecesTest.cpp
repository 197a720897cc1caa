// The host's own pieces of the chain, each on its own: counters, the A/V
// interleaver, the replay watch, caption files, subtitle timing, options and
// the lines the host writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Fixture.h"
#include "tools/AvInterleaver.h"
#include "tools/CaptionTrack.h"
#include "tools/FlvFiles.h"
#include "tools/HostOptions.h"
#include "tools/LogSafeUrl.h"
#include "tools/ProgressLine.h"
#include "tools/ReplayWatch.h"
#include "tools/StageCounter.h"
#include "tools/SubtitleFeed.h"
#include "tools/SummaryTable.h"

namespace {

// Tests divide GetBase() by this to compare in whole milliseconds: 40 ms goes in as 3600 ticks and
// comes back as 40.
constexpr int64_t MS = 90; // 90 kHz ticks per millisecond

Oru::Pcr At(int64_t ms) { return Oru::Pcr(ms * MS, 0); }

// The four bytes are not filled in, since the tests look at times alone. They must be there,
// though: a unit without bytes counts as empty, which SubtitleFeed ignores.
Oru::AccessUnit Unit(int64_t ptsMs, int64_t dtsMs) {
  Tz::CSlice<unsigned char> bytes = Tz::CSlice<unsigned char>::Allocate(4);
  return Oru::AccessUnit(bytes, At(ptsMs), At(dtsMs));
}

// ---- StageCounter ----

TEST(StageCounter, DepthFollowsWhatIsStillInsideAndOneInputMayGiveTwoOutputs) {
  OruHost::StageCounter counter("PictureDeinterlacer");
  for (int64_t ms : {0, 40, 80, 120}) {
    counter.In(At(ms));
  }
  EXPECT_EQ(counter.Snapshot().depth, 4u);
  // Two fields of the first picture: one input consumed.
  counter.Out(At(0));
  // 20 ms lies between the inputs at 0 and 40, so this output still belongs to the first picture
  // and the depth goes from 4 to 3, not to 2.
  counter.Out(At(20));
  EXPECT_EQ(counter.Snapshot().depth, 3u);
  // An output past the second input: it and the one before are done.
  counter.Out(At(80));
  // Taken before Drop so that the counts below describe this moment: inputs 0, 40 and 80 are done
  // and only 120 is still inside.
  OruHost::StageCounter::Snapshot_t snapshot = counter.Snapshot();
  EXPECT_EQ(snapshot.depth, 1u);
  EXPECT_EQ(snapshot.in, 4u);
  EXPECT_EQ(snapshot.out, 3u);
  // A drop removes an input that will never give an output, here the one at 120, so the depth
  // falls from 1 to 0 while the drop count rises.
  counter.Drop();
  EXPECT_EQ(counter.Snapshot().depth, 0u);
  EXPECT_EQ(counter.Snapshot().drops, 1u);
  // The latencies have no fixed value to compare with, so only their relation is checked.
  EXPECT_GE(snapshot.peakMs, snapshot.averageMs);
}

// Without a time there is nothing to match an output to its input by, yet the depth must still
// return to 0. The peak stays at exactly 0 because no latency was recorded.
TEST(StageCounter, AnOutputWithoutATimeIsCountedButGivesNoLatency) {
  OruHost::StageCounter counter("AacEncoder");
  counter.In(Oru::Pcr());
  counter.Out(Oru::Pcr());
  OruHost::StageCounter::Snapshot_t const snapshot = counter.Snapshot();
  EXPECT_EQ(snapshot.in, 1u);
  EXPECT_EQ(snapshot.out, 1u);
  EXPECT_EQ(snapshot.depth, 0u);
  EXPECT_EQ(snapshot.peakMs, 0.0);
}

// ---- AvInterleaver ----

struct Recorder : OruHost::AvInterleaver::Sink {
  std::vector<std::string> sent; // "v<dts>" / "a<pts>" in ms
  // Pictures are labelled by decoding time and sounds by presentation time, the times by which the
  // sending order is checked. A picture shown at 505 and decoded at 465 is recorded as "v465".
  void SendVideo(Oru::VideoAccessUnit const& unit) override {
    sent.push_back("v" + std::to_string(unit.GetDts().GetBase() / MS));
  }
  void SendAudio(Oru::AudioAccessUnit const& unit) override {
    sent.push_back("a" + std::to_string(unit.GetPts().GetBase() / MS));
  }
};

Oru::VideoAccessUnit Video(int64_t ptsMs, int64_t dtsMs) { return Oru::VideoAccessUnit(Unit(ptsMs, dtsMs), {}); }
Oru::AudioAccessUnit Audio(int64_t ptsMs) { return Oru::AudioAccessUnit(Unit(ptsMs, ptsMs), {}); }

TEST(AvInterleaver, StartsWithTheAudioUnitNearestToTheFirstPictureAndKeepsTimeOrder) {
  Recorder recorder;
  OruHost::AvInterleaver interleaver(recorder);
  // Audio arrives long before the encoder's first picture (its delay).
  for (int64_t ms = 0; ms <= 1000; ms += 20) {
    interleaver.PutAudio(Audio(ms));
  }
  // Which sound to start with depends on the first picture, so all 51 units from 0 to 1000 ms must
  // wait here.
  EXPECT_TRUE(recorder.sent.empty());
  // The first picture is presented at 505 ms, decoded at 465 ms.
  interleaver.PutVideo(Video(505, 465));
  interleaver.PutVideo(Video(585, 485));
  interleaver.Flush();
  ASSERT_GE(recorder.sent.size(), 4u);
  EXPECT_EQ(recorder.sent[0], "v465");
  EXPECT_EQ(recorder.sent[1], "v485");
  EXPECT_EQ(recorder.sent[2], "a500"); // nearest to 505; 480 is further
  // The units from 0 to 480 ms are cut: 480 / 20 + 1 = 25. The one at 500 is 5 ms from the
  // picture, the one at 480 is 25 ms away.
  EXPECT_EQ(interleaver.GetTrimmedCount(), 25u);
  // No picture comes near 1000 ms, so it is Flush that lets the remaining audio out.
  EXPECT_EQ(recorder.sent.back(), "a1000");
}

TEST(AvInterleaver, HoldsAStreamUntilTheOtherCatchesUpButNotBeyondTheBound) {
  Recorder recorder;
  OruHost::AvInterleaver interleaver(recorder);
  interleaver.PutVideo(Video(0, 0));
  interleaver.PutAudio(Audio(0));
  // At equal times the picture goes first. The sound at 0 stays back until the next picture shows
  // that nothing earlier can follow.
  EXPECT_EQ(recorder.sent, (std::vector<std::string>{"v0"}));
  // Video runs ahead: held while audio has not reached it.
  interleaver.PutVideo(Video(40, 40));
  interleaver.PutVideo(Video(80, 80));
  EXPECT_EQ(recorder.sent, (std::vector<std::string>{"v0", "a0"}));
  interleaver.PutAudio(Audio(60));
  // Audio at 60 proves that nothing older than 40 is still to come, which frees v40. The picture
  // waiting at 80 in turn frees a60, and v80 stays held.
  EXPECT_EQ(recorder.sent, (std::vector<std::string>{"v0", "a0", "v40", "a60"}));
  // Audio alone for longer than the bound goes out anyway.
  recorder.sent.clear();
  // Read from the class so that the loops and limits below follow when HOLD_TICKS changes.
  int64_t const boundMs = OruHost::AvInterleaver::HOLD_TICKS / MS;
  for (int64_t ms = 80; ms <= 80 + boundMs + 100; ms += 20) {
    interleaver.PutAudio(Audio(ms));
  }
  ASSERT_GE(recorder.sent.size(), 3u);
  EXPECT_EQ(recorder.sent[0], "v80");
  EXPECT_EQ(recorder.sent[1], "a80");
  EXPECT_EQ(recorder.sent[2], "a100");
  // But never further than the bound ahead of the last picture sent, while
  // the pictures are late (an output takes a wider distance for a changed
  // stream and publishes again).
  recorder.sent.clear();
  for (int64_t ms = 80 + boundMs + 120; ms <= 80 + 3 * boundMs; ms += 20) {
    interleaver.PutAudio(Audio(ms));
  }
  for (std::string const& sent : recorder.sent) {
    ASSERT_EQ(sent[0], 'a');
    // The last picture sent is the one at 80, so the limit is counted from there. substr(1) takes
    // off the leading letter.
    EXPECT_LE(std::stoll(sent.substr(1)), 80 + boundMs) << sent;
  }
  interleaver.PutVideo(Video(120, 120));
  // The limit moves with the picture from 80 + bound to 120 + bound. The comparison is exact, so
  // it needs a sound at that very time: the bound has to be a multiple of the 20 ms audio step.
  EXPECT_EQ(recorder.sent.back(), "a" + std::to_string(120 + boundMs)) << "the pictures' progress lets audio go";
}

TEST(AvInterleaver, PicturesWithoutSoundGoOutAloneWithoutWaitingForTheEnd) {
  int64_t const boundMs = OruHost::AvInterleaver::HOLD_TICKS / MS;
  for (bool const audioExpected : {false, true}) {
    SCOPED_TRACE(audioExpected ? "audio expected but none comes" : "no audio stream");
    Recorder recorder;
    OruHost::AvInterleaver interleaver(recorder);
    // Set before the first picture, because it decides whether that picture may leave at once.
    interleaver.ExpectAudio(audioExpected);
    interleaver.PutVideo(Video(0, 0));
    // With no audio stream the first picture goes out immediately; with audio expected it is held,
    // so the list is empty exactly when audioExpected is true.
    EXPECT_EQ(recorder.sent.empty(), audioExpected);
    // The pictures run 200 ms past the bound, and there is no Flush: the waiting must end by the
    // bound alone.
    for (int64_t ms = 40; ms <= boundMs + 200; ms += 40) {
      interleaver.PutVideo(Video(ms, ms));
    }
    ASSERT_FALSE(recorder.sent.empty());
    EXPECT_EQ(recorder.sent.front(), "v0");
  }
}

// There is no first picture to measure from, so nothing is trimmed and Flush sends both sounds in
// order.
TEST(AvInterleaver, AStreamWithoutTheOtherStillReachesTheOutputAtTheEnd) {
  Recorder recorder;
  OruHost::AvInterleaver interleaver(recorder);
  interleaver.PutAudio(Audio(0));
  interleaver.PutAudio(Audio(20));
  interleaver.Flush();
  EXPECT_EQ(recorder.sent, (std::vector<std::string>{"a0", "a20"}));
}

// ---- ReplayWatch ----

TEST(ReplayWatch, AFileThatStartsOverEndsTheInputUnlessLooping) {
  struct Case_t {
    bool loop;
    std::vector<int64_t> admittedPtsMs; // -1: refused
  };
  // Stream 0 reads 1000, 1040, 1080, then the file again from 1000.
  std::vector<Case_t> const cases = {
      {false, {1000, 1040, 1080, -1, -1}},
      {true, {1000, 1040, 1080, 1120, 1160}},
  };
  for (Case_t const& c : cases) {
    SCOPED_TRACE(c.loop ? "loop" : "once");
    OruHost::ReplayWatch watch(c.loop);
    std::vector<int64_t> admitted;
    for (int64_t ms : {1000, 1040, 1080, 1000, 1040}) {
      Oru::AccessUnit unit = Unit(ms, ms);
      // Admit may move the times inside the unit itself, so the time is read after the call. In
      // the loop case the second pass is shifted by 120 ms: 1000 becomes 1120, one 40 ms step
      // after 1080.
      admitted.push_back(watch.Admit(0, unit) ? unit.GetPts().GetBase() / MS : -1);
    }
    EXPECT_EQ(admitted, c.admittedPtsMs);
    EXPECT_EQ(watch.HasEnded(), !c.loop);
  }
}

TEST(ReplayWatch, EveryStreamOfALoopMovesByTheSameOffset) {
  OruHost::ReplayWatch watch(true);
  std::vector<Oru::AccessUnit> units = {Unit(1000, 1000), Unit(1010, 1010), Unit(3000, 3000), Unit(3010, 3010)};
  ASSERT_TRUE(watch.Admit(0, units[0]));
  ASSERT_TRUE(watch.Admit(1, units[1]));
  ASSERT_TRUE(watch.Admit(0, units[2]));
  ASSERT_TRUE(watch.Admit(1, units[3]));
  // Both streams start over; the distance between them stays.
  Oru::AccessUnit video = Unit(1000, 1000);
  Oru::AccessUnit audio = Unit(1010, 1010);
  ASSERT_TRUE(watch.Admit(0, video));
  ASSERT_TRUE(watch.Admit(1, audio));
  // The restarted video is compared with the last unit of the other stream, at 3010, the latest
  // time of the first pass. Being later than its own 3000 would not be enough to keep the passes
  // apart.
  EXPECT_GT(video.GetPts().GetBase(), units[3].GetPts().GetBase());
  // The offset found when stream 0 starts over is used for stream 1 as well. An offset worked out
  // per stream could change the 10 ms between them.
  EXPECT_EQ(audio.GetPts().GetBase() - video.GetPts().GetBase(), 10 * MS);
  // The first pass counts too, and the restarts of the two streams are one new pass, not two.
  EXPECT_EQ(watch.GetPassCount(), 2u);
}

// The step from 1120 to 1040 is 80 ms back, as large as the one from 1080 to 1000 that counts as a
// replay above. Step size alone therefore cannot decide; the replay goes back to where the stream
// began.
TEST(ReplayWatch, SmallStepsBackAsBFramesMakeAreNoReplay) {
  OruHost::ReplayWatch watch(false);
  for (int64_t ms : {1000, 1120, 1040, 1080, 1240, 1160, 1200}) {
    Oru::AccessUnit unit = Unit(ms, ms);
    EXPECT_TRUE(watch.Admit(0, unit)) << ms;
  }
  EXPECT_FALSE(watch.HasEnded());
}

// ---- CaptionTrack ----

TEST(CaptionTrack, ParsesTimedTripletsAndRefusesBrokenLines) {
  struct Case_t {
    char const* text;
    bool ok;
    // Counts packets, one per timed line, not triplets: the line with two triplets gives 1.
    // Comment lines give none, and an empty text is valid with 0.
    size_t count;
  };
  std::vector<Case_t> const cases = {
      {"# captions\n0 fc9420\n0.04 fc94ae fc9420\n", true, 2},
      {"0.02 fc9420fc2c2f\n", true, 1},
      {"", true, 0},
      {"0.1 fc94\n", false, 0},               // not a whole triplet
      {"0.1 fc94zz\n", false, 0},             // not hex
      {"x fc9420\n", false, 0},               // no time
      {"0.2 fc9420\n0.1 fc9420\n", false, 0}, // back in time
      {"-1 fc9420\n", false, 0},
  };
  for (Case_t const& c : cases) {
    SCOPED_TRACE(c.text);
    OruHost::CaptionTrack track;
    std::string error;
    EXPECT_EQ(track.Parse(c.text, error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(track.GetCount(), c.count);
    } else {
      // A refusal has to come with a message the host can show.
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(CaptionTrack, PacketsAreDueByThePictureTimeAfterTheFirstPicture) {
  OruHost::CaptionTrack track;
  std::string error;
  ASSERT_TRUE(track.Parse("0 fc9420\n0.04 fc942c\n0.08 fc942f\n", error)) << error;
  EXPECT_EQ(track.TakeDue(At(5000)).size(), 1u); // the first picture fixes the base
  // Times in the captions are offsets from the first picture, so with a base of 5000 the next
  // packet is due at 5040 and 5020 is too early.
  EXPECT_TRUE(track.TakeDue(At(5020)).empty());
  std::vector<Oru::CcPacket_t> const due = track.TakeDue(At(5080));
  ASSERT_EQ(due.size(), 2u);
  // One picture may collect several packets, and each keeps its own time: the first stays at 5040
  // although the picture asking is at 5080.
  EXPECT_EQ(due[0].pts.GetBase(), 5040 * MS);
  // Header bytes (count with the process flag, reserved) and the triplet.
  ASSERT_EQ(due[1].data.GetSize(), 5u);
  std::vector<unsigned> const bytes(due[1].data.GetData(), due[1].data.GetData() + 5);
  EXPECT_EQ(bytes, (std::vector<unsigned>{0xC1, 0xFF, 0xFC, 0x94, 0x2F}));
  // One packet for the first picture and two for the last; the call that returned nothing adds
  // nothing.
  EXPECT_EQ(track.GetGivenCount(), 3u);
}

// ---- SubtitleFeed ----

TEST(SubtitleFeed, UnitsGoWithThePictureTheyAreDueBy) {
  OruHost::SubtitleFeed feed;
  feed.Add(Unit(1000, 1000));
  feed.Add(Unit(2000, 2000));
  feed.Add(Oru::AccessUnit()); // empty: ignored
  EXPECT_TRUE(feed.TakeDue(At(800)).empty());
  EXPECT_EQ(feed.TakeDue(At(950)).size(), 1u); // within the lookahead
  // The unit at 2000 is still 500 ms away. The calls at 800 and 950 place the lookahead at 50 ms
  // or more, but below 200 ms.
  EXPECT_TRUE(feed.TakeDue(At(1500)).empty());
  // Only the unit at 2000 is left: the one already taken does not come back, and the empty one was
  // never stored.
  EXPECT_EQ(feed.TakeAll().size(), 1u);
}

// ---- FlvFiles ----

TEST(FlvFiles, EachPublishEndsUpInAFileOfItsOwnAndNoneIsTruncated) {
  std::string const path = OruTest::FixtureDirectory() + "/flv-files-test.flv";
  OruHost::FlvFiles files(path);
  auto write = [&](char const* text) {
    // The working path is asked for at each write, and "w" truncates whatever is there, as a new
    // publish would. The earlier content survives only because Collect ran in between.
    std::FILE* file = std::fopen(files.GetWorkingPath().c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text, file);
    std::fclose(file);
  };
  EXPECT_FALSE(files.Collect()); // nothing written yet
  write("first");
  EXPECT_TRUE(files.Collect());
  EXPECT_FALSE(files.Collect()); // the same publish again: nothing new
  write("second");
  EXPECT_TRUE(files.Collect());
  std::vector<std::string> const expected = {path, OruTest::FixtureDirectory() + "/flv-files-test.2.flv"};
  EXPECT_EQ(files.GetFiles(), expected);
  // Read after the second write, so this also shows that the first file was left alone.
  EXPECT_EQ(OruTest::ReadFile(expected[0]), std::vector<uint8_t>({'f', 'i', 'r', 's', 't'}));
  EXPECT_EQ(OruTest::ReadFile(expected[1]).size(), 6u);
  // The index starts at 0, so index 2 is the third file. The dot in the directory name must not be
  // taken for the start of an extension.
  EXPECT_EQ(OruHost::FlvFiles("/a.b/out").NumberedPath(2), "/a.b/out.3");
}

// ---- Options and lines ----

TEST(HostOptions, ArgumentsTable) {
  struct Case_t {
    std::vector<std::string> arguments;
    bool ok;
  };
  // Refused are a zero count, characters after a number, a missing value, two outputs at once and
  // an unknown name.
  std::vector<Case_t> const cases = {
      {{}, true},
      {{"--channels", "4", "--loop", "--duration", "2.5"}, true},
      {{"--channels", "0"}, false},
      {{"--channels", "4x"}, false},
      {{"--channels"}, false},
      {{"--rtmp", "rtmp://127.0.0.1/live/k", "--serve"}, false},
      {{"--discard", "--rtmp", "rtmp://127.0.0.1/live/k"}, false},
      {{"--sheet-every", "0"}, false},
      {{"--bogus"}, false},
  };
  for (Case_t const& c : cases) {
    OruHost::HostOptions options;
    std::string error;
    std::string joined;
    for (std::string const& argument : c.arguments) {
      joined += argument + " ";
    }
    SCOPED_TRACE(joined);
    EXPECT_EQ(options.Parse(c.arguments, error), c.ok) << error;
    // The error text is set exactly when parsing fails, so a caller can rely on either sign.
    EXPECT_EQ(error.empty(), c.ok);
  }
}

TEST(HostOptions, AnInputOfYourOwnComesWithoutTheSampleCaptions) {
  OruHost::HostOptions options;
  // Stands for the sample's captions set before parsing. They belong to the sample's timeline, so
  // naming another input clears them unless captions are named as well.
  options.captions = "sample.cc";
  std::string error;
  ASSERT_TRUE(options.Parse({"--input", "udp://127.0.0.1:5000"}, error));
  EXPECT_TRUE(options.captions.empty());
  OruHost::HostOptions withCaptions;
  ASSERT_TRUE(withCaptions.Parse({"--input", "in.ts", "--captions", "in.cc"}, error));
  EXPECT_EQ(withCaptions.captions, "in.cc");
}

TEST(LogSafeUrl, SecretsLeaveNoTraceInLines) {
  // User info, the query and whatever follows the application in an RTMP path are replaced. An
  // RTMP address with just an application and an HTTP file path have no such part and stay whole.
  std::vector<std::pair<std::string, std::string>> const cases = {
      {"rtmp://127.0.0.1:1935/live/secretkey", "rtmp://127.0.0.1:1935/live/***"},
      {"rtmp://user:pw@host/app/key?token=abc", "rtmp://***@host/app/***?***"},
      {"rtmp://host/app", "rtmp://host/app"},
      {"http://host/path/file.ts", "http://host/path/file.ts"},
      {"udp://239.0.0.1:1234?localaddr=x", "udp://239.0.0.1:1234?***"},
      {"/tmp/out.flv", "/tmp/out.flv"},
  };
  for (auto const& [url, expected] : cases) {
    EXPECT_EQ(OruHost::LogSafeUrl(url), expected);
  }
}

TEST(ProgressLine, ShowsTotalsSpeedRateQueuesAndReconnects) {
  OruHost::ChannelProgress_t channel;
  channel.pictures = 100;
  channel.sounds = 94;
  channel.bytes = 500000;
  channel.mediaSeconds = 4;
  channel.reconnects = 1;
  OruHost::StageCounter::Snapshot_t encoder;
  encoder.name = "AvcEncoder";
  encoder.depth = 12;
  encoder.drops = 3;
  channel.stages.push_back(encoder);
  // Over two equal channels the counts add up: 2 x 100 pictures, depth 2 x 12, drops 2 x 3. The
  // rate is 2 x 500000 bytes x 8 / 2 s = 4 Mbit/s by elapsed time, while the speed, 4 s of media
  // in 2 s, is not added up.
  std::string const line = OruHost::ProgressLine::Format(2.0, {channel, channel});
  EXPECT_EQ(line, "00:02.0 | out 200 pictures 188 sounds | speed 2.00x | 4.00 Mbit/s | queue/drops venc 24/6 | "
                  "reconnects 2");
}

TEST(SummaryTable, OneRowPerComponentOfEachChannel) {
  OruHost::SummaryTable table;
  OruHost::StageCounter::Snapshot_t stage;
  stage.name = "PictureScaler";
  stage.in = 200;
  stage.out = 199;
  stage.drops = 1;
  stage.averageMs = 3.25;
  stage.peakMs = 12.5;
  table.Add(0, {stage});
  table.Add(1, {stage});
  std::string const text = table.Format();
  // The column widths are part of the check. 3.25 prints as 3.2 because it is exactly halfway and
  // rounds to the even digit.
  EXPECT_NE(text.find("0       PictureScaler                     200        199        1          3.2         12.5\n"),
            std::string::npos)
      << text;
  // The leading newline ties the match to the start of a row.
  EXPECT_NE(text.find("\n1       PictureScaler "), std::string::npos) << text;
}

} // namespace
