// The fixture cache and the program runner every media test relies on.

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/Fixture.h"

namespace {

// 0.1 s of a 1 kHz tone as raw 16-bit samples: small, and its bytes are the
// same whether ffmpeg writes a file or a pipe.
std::vector<std::string> ToneArguments(int frequency) {
  // The tone gives 800 samples of two bytes, so 1600 bytes. The output is left out on purpose:
  // Fixture() appends a file path and ToneBytes() appends "pipe:1".
  return {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(frequency) + ":sample_rate=8000:duration=0.1",
          "-f", "s16le"};
}

std::vector<uint8_t> ToneBytes(int frequency) {
  std::vector<std::string> arguments = ToneArguments(frequency);
  arguments.push_back("pipe:1");
  return OruTest::FfmpegOutput(arguments);
}

ino_t InodeOf(std::string const& path) {
  struct stat info {};
  // Zero stands for a file that does not exist.
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Clears the fixture and its record, so that a test starts without what an earlier run left in the
// cache. Removing a file that is not there is no error.
void RemoveFixture(std::string const& name) {
  std::filesystem::remove(OruTest::FixtureDirectory() + "/" + name);
  std::filesystem::remove(OruTest::FixtureDirectory() + "/" + name + ".cmd");
}

// Temporary files left behind by any writer of the fixture called name.
std::vector<std::string> Leftovers(std::string const& name) {
  std::vector<std::string> found;
  for (auto const& entry : std::filesystem::directory_iterator(OruTest::FixtureDirectory())) {
    std::string const file = entry.path().filename().string();
    // The prefix is the one TemporaryPath() gives, and searching for the name also finds a
    // temporary ".cmd" record. Temporary files of other fixtures, which tests running in parallel
    // may be writing, are not counted.
    if (file.rfind(".tmp-", 0) == 0 && file.find(name) != std::string::npos) {
      found.push_back(file);
    }
  }
  return found;
}

TEST(Fixture, IsMadeOnceAndHoldsWhatFfmpegWrites) {
  std::string const name = "support-tone-once.raw";
  RemoveFixture(name);
  std::string const path = OruTest::Fixture(name, ToneArguments(1000));
  ASSERT_EQ(path, OruTest::FixtureDirectory() + "/" + name);
  std::vector<uint8_t> const expected = ToneBytes(1000);
  EXPECT_EQ(expected.size(), 1600u);
  EXPECT_EQ(OruTest::ReadFile(path), expected);

  // The contents would be the same after a second run, so only the inode can show it: a new
  // fixture is a new file renamed over the old one.
  ino_t const first = InodeOf(path);
  EXPECT_EQ(OruTest::Fixture(name, ToneArguments(1000)), path);
  EXPECT_EQ(InodeOf(path), first) << "an unchanged request made the fixture again";
}

TEST(Fixture, IsMadeAgainWhenItsArgumentsChange) {
  std::string const name = "support-tone-edited.raw";
  RemoveFixture(name);
  ASSERT_FALSE(OruTest::Fixture(name, ToneArguments(1000)).empty());
  // The name is unchanged but the recorded command now says 1000 where the request says 440, so
  // the cached file must not be returned.
  std::string const path = OruTest::Fixture(name, ToneArguments(440));
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(OruTest::ReadFile(path), ToneBytes(440));
}

TEST(Fixture, AFailingCommandGivesNoPathAndLeavesNothingBehind) {
  std::string const name = "support-broken.raw";
  RemoveFixture(name);
  // ffmpeg exits with an error for the unknown source, which takes Fixture() through its failure
  // path.
  EXPECT_EQ(OruTest::Fixture(name, {"-f", "lavfi", "-i", "no_such_source", "-f", "s16le"}), "");
  EXPECT_FALSE(std::filesystem::exists(OruTest::FixtureDirectory() + "/" + name));
  EXPECT_TRUE(Leftovers(name).empty());
}

TEST(Fixture, ManyThreadsAskingAtOnceAllGetTheCompleteFile) {
  std::string const name = "support-tone-threads.raw";
  RemoveFixture(name);
  // The vector has its full size before the threads start, so the references they hold stay valid,
  // and each thread writes only its own element.
  std::vector<std::string> paths(8);
  std::vector<std::thread> threads;
  for (auto& path : paths) {
    threads.emplace_back([&path, &name] { path = OruTest::Fixture(name, ToneArguments(1000)); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::vector<uint8_t> const expected = ToneBytes(1000);
  for (auto const& path : paths) {
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(OruTest::ReadFile(path), expected);
  }
  // Threads that lost the race also renamed their own copies into place, so no temporary name may
  // remain.
  EXPECT_TRUE(Leftovers(name).empty());
}

// Run in child processes by the test below (as ctest -j runs test programs).
TEST(Fixture, DISABLED_ChildAsksForTheSharedFixture) {
  // The parent test passes the name through the environment. The DISABLED_ prefix keeps an
  // ordinary run from executing this test without it.
  char const* name = std::getenv("ORU_TEST_SHARED_FIXTURE");
  ASSERT_NE(name, nullptr);
  std::string const path = OruTest::Fixture(name, ToneArguments(1000));
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(OruTest::ReadFile(path).size(), 1600u);
}

TEST(Fixture, ManyProcessesAskingAtOnceAllGetTheCompleteFile) {
  std::string const name = "support-tone-processes.raw";
  RemoveFixture(name);
  char self[PATH_MAX] = {};
  // readlink() adds no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  ::setenv("ORU_TEST_SHARED_FIXTURE", name.c_str(), 1);
  std::vector<int> statuses(8, -1);
  std::vector<std::thread> threads;
  for (int& status : statuses) {
    // The variable is set before any thread starts, because changing the environment while other
    // threads read it is not safe. RunProgram() hands the environment on to each child.
    threads.emplace_back([&status, &self] {
      // Capturing the child's output keeps eight more test reports out of this one.
      std::string ignored;
      status = OruTest::RunProgram(
          {self, "--gtest_also_run_disabled_tests", "--gtest_filter=Fixture.DISABLED_ChildAsksForTheSharedFixture"},
          &ignored);
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (int status : statuses) {
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(OruTest::ReadFile(OruTest::FixtureDirectory() + "/" + name), ToneBytes(1000));
  EXPECT_TRUE(Leftovers(name).empty());
}

TEST(FfmpegOutput, ReturnsWhatFfmpegWritesToStandardOutput) {
  std::vector<float> const samples = OruTest::AsFloats(OruTest::FfmpegOutput(
      {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=0.1", "-f", "f32le", "pipe:1"}));
  // 0.1 s at 48000 samples per second.
  ASSERT_EQ(samples.size(), 4800u);
  EXPECT_FLOAT_EQ(samples[0], 0.0f);
  // One period of 1 kHz at 48 kHz is 48 samples, so the peak is at sample 12. The tolerance leaves
  // room for 16-bit rounding, whose step is about 0.00003.
  EXPECT_NEAR(samples[12], 0.125f, 1e-4) << "a quarter period: the peak of the default 1/8 amplitude";
  EXPECT_TRUE(OruTest::FfmpegOutput({"-i", "/nonexistent/input.ts", "-f", "f32le", "pipe:1"}).empty());
}

TEST(RunProgram, ReportsExitStatusSignalsAndStartFailures) {
  struct Case {
    std::vector<std::string> argv;
    int status;
  };
  // The two missing programs cover both ways of starting: a name with a slash is used as a path,
  // the other is searched in PATH. The empty command is refused before anything starts.
  Case const cases[] = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"sh", "-c", "exit 7"}, 7},
      {{"sh", "-c", "kill -9 $$"}, 128 + 9},
      {{"/nonexistent/program"}, -1},
      {{"no-such-program-in-path"}, -1},
      {{}, -1},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(OruTest::RunProgram(c.argv), c.status) << (c.argv.empty() ? "(empty)" : c.argv.back());
  }
}

TEST(RunProgram, CapturesStandardOutputExactlyWithoutAShell) {
  std::string output;
  // printf receives the backslash sequence as typed and writes a zero byte for it, while $HOME and
  // * stay as they are because no shell expands them. The expected string needs its explicit
  // length of 11, or it would end at the zero byte.
  EXPECT_EQ(OruTest::RunProgram({"printf", "a\\000b $HOME *"}, &output), 0);
  EXPECT_EQ(output, std::string("a\0b $HOME *", 11));
  // More than a pipe holds: the runner must read while the program writes.
  EXPECT_EQ(OruTest::RunProgram({"head", "-c", "3000000", "/dev/zero"}, &output), 0);
  EXPECT_EQ(output.size(), 3000000u);
  // Standard input is /dev/null, so a program reading it ends at once.
  EXPECT_EQ(OruTest::RunProgram({"cat"}, &output), 0);
  // This also shows that the output is replaced rather than appended to, as the string held
  // 3000000 bytes before.
  EXPECT_EQ(output, "");
}

} // namespace
