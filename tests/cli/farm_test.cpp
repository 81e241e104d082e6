// The Slurm batch script of quiltora farm slurm: chunks, quoting and text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "farm/farm.h"
#include "values/frame_range.h"
#include "tests/support/temp_folder.h"

namespace quiltora::cli {
namespace {

TEST(Farm, ChunksReadBackAsTheFramesInOrder) {
  struct Case {
    const char* frames;
    int chunk;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"1-48", 6, {"1-6", "7-12", "13-18", "19-24", "25-30", "31-36", "37-42", "43-48"}},
      {"1-10", 4, {"1-4", "5-8", "9-10"}},
      {"1-10", 1, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
      {"1-5", 24, {"1-5"}},
      {"1-20x2", 4, {"1-7x2", "9-15x2", "17,19"}},
      {"1,5,9,10,11,30", 6, {"1-9x4,10-11,30"}},
      {"10-1", 5, {"10,9,8,7,6", "5,4,3,2,1"}},
      {"-3-3", 4, {"-3-0", "1-3"}},
      {"7", 6, {"7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.frames) + " in " + std::to_string(c.chunk));
    const std::vector<int32_t> frames = parseFrameList(c.frames);
    const std::vector<std::string> chunks = chunkFrames(frames, c.chunk);
    EXPECT_EQ(chunks, c.expected);
    // Each chunk, read as render reads --frames, gives its frames back.
    std::vector<int32_t> back;
    for (const auto& chunk : chunks) {
      const std::vector<int32_t> part = parseFrameList(chunk);
      EXPECT_LE(part.size(), static_cast<size_t>(c.chunk)) << chunk;
      back.insert(back.end(), part.begin(), part.end());
    }
    EXPECT_EQ(back, frames);
  }
}

TEST(Farm, ShellWordsReadBackAsGiven) {
  const std::pair<std::string, std::string> cases[] = {
      {"--tile-size", "--tile-size"},
      {"out/f.#.png", "'out/f.#.png'"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"", "''"},
      {"#F2B134", "'#F2B134'"},
      {"x;rm -rf /", "'x;rm -rf /'"},
  };
  quiltora::testing::TempFolder folder("farm");
  for (const auto& [word, quoted] : cases) {
    EXPECT_EQ(shellWord(word), quoted);
    // bash gives the word back unchanged.
    const std::string out = (folder.path() / "word").string();
    const std::string command = "printf %s " + shellWord(word) + " > " + out;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out, std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    EXPECT_EQ(read.str(), word);
  }
}

TEST(Farm, FramesAreTakenOutOfThePassedOptions) {
  EXPECT_EQ(withoutFrames({"-o", "a.#.png", "--frames", "1-9", "--size", "9x9"}),
            (std::vector<std::string>{"-o", "a.#.png", "--size", "9x9"}));
  EXPECT_EQ(withoutFrames({"--frames=1-9", "-o", "x.png", "--frames", "3"}), (std::vector<std::string>{"-o", "x.png"}));
}

TEST(Farm, ScriptIsAJobArrayOfRenderChunks) {
  SlurmJob job;
  job.command = "/usr/bin/quiltora";
  job.leading = {"--plugin", "/opt/q/Quiltora.so"};
  job.renderArgs = {"-o", "out/f.#.png", "--size", "480x270"};
  job.chunks = {"1-6", "7-12", "13-14"};
  job.frames = "1-14";
  job.frameCount = 14;
  job.chunk = 6;
  job.maxRunning = 2;
  job.cpus = 2;
  job.jobName = "drift";
  job.partition = "render";
  job.workFolder = "/shared/show 1";
  job.logFolder = "/shared/logs/100%";
  const std::string script = slurmScript(job);
  for (const char* line : {"#!/bin/bash\n", "\n#SBATCH --job-name=drift\n", "\n#SBATCH --array=0-2%2\n",
                           "\n#SBATCH --cpus-per-task=2\n", "\n#SBATCH --chdir=\"/shared/show 1\"\n",
                           "\n#SBATCH --output=/shared/logs/100%%/drift-%A-%a.log\n", "\n#SBATCH --open-mode=append\n",
                           "\n#SBATCH --requeue\n", "\n#SBATCH --partition=render\n", "\n  0) frames=1-6 ;;\n",
                           "\n  2) frames=13-14 ;;\n",
                           "\nexec /usr/bin/quiltora --plugin /opt/q/Quiltora.so render --frames \"$frames\" "
                           "--skip-existing --progress -o 'out/f.#.png' --size 480x270\n"})
    EXPECT_NE(script.find(line), std::string::npos) << line << "\nin\n" << script;
  EXPECT_EQ(script.find("frames=14"), std::string::npos);

  // Run with an array task id, the script runs render on that task's chunk.
  quiltora::testing::TempFolder folder("farm");
  job.command = "echo";
  job.leading.clear();
  const std::string path = (folder.path() / "job.sh").string();
  std::ofstream(path) << slurmScript(job);
  for (const auto& [task, expected] : std::vector<std::pair<std::string, std::string>>{
           {"1", "render --frames 7-12 --skip-existing --progress -o out/f.#.png --size 480x270"},
           {"2", "render --frames 13-14 --skip-existing --progress -o out/f.#.png --size 480x270"}}) {
    const std::string out = (folder.path() / "out").string();
    const std::string command = "SLURM_ARRAY_TASK_ID=" + task + " bash " + path + " > " + out + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out);
    std::string banner, line;
    std::getline(in, banner);
    std::getline(in, line);
    EXPECT_EQ(banner.rfind("quiltora farm: task " + task + " of job ?", 0), 0u) << banner;
    EXPECT_EQ(line, expected);
  }
  // A task id the array does not have runs nothing.
  const std::string command = "SLURM_ARRAY_TASK_ID=3 bash " + path + " > /dev/null 2>&1";
  EXPECT_NE(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace quiltora::cli
