// The Slurm batch script of quiltora farm slurm: chunks, quoting and text.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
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
  // Chunks are cut from the frame list, not from the range text. For example, "1-20x2" is the ten
  // frames 1,3,…,19, so chunks of 4 are 1,3,5,7, then 9,…,15, then 17,19. The six frames
  // "1,5,9,10,11,30" fit one chunk of 6 and are written back compactly.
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
      // No chunk may hold more frames than the chunk size.
      EXPECT_LE(part.size(), static_cast<size_t>(c.chunk)) << chunk;
      back.insert(back.end(), part.begin(), part.end());
    }
    // The chunks, read in order and joined, must give exactly the parsed frames. A frame lost,
    // repeated or moved fails here, and the "10-1" case checks that descending order survives.
    EXPECT_EQ(back, frames);
  }
}

// Each word must quote to the expected text. Bash must then also give the word back, so the
// quoting is proved by the shell and not by string comparison alone. "it's" shows the pattern of
// closing the quote, adding an escaped quote and reopening.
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
    // printf %s writes its one argument with no newline added, so the file holds exactly what bash
    // made of the quoted word.
    const std::string command = "printf %s " + shellWord(word) + " > " + out;
    // std::system returns a wait status, and 0 means the shell exited normally with status 0.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out, std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    EXPECT_EQ(read.str(), word);
  }
}

// One test of a plain word serves the shell's quoting and sbatch's: a plain
// word goes into both as it stands, any other character quotes it in both.
TEST(Farm, APlainWordIsPlainToTheShellAndToSbatchAlike) {
  // Letters, digits and _-+=./,:@% form the plain set. A word made only of these passes unquoted
  // through both quoting functions.
  const std::string plain = "azAZ09_-+=./,:@%";
  EXPECT_TRUE(plainWord(plain));
  EXPECT_EQ(shellWord(plain), plain);
  EXPECT_EQ(sbatchWord(plain), plain);
  // The empty word is not plain, so shellWord quotes it (as '' in the previous test).
  EXPECT_FALSE(plainWord(""));
  for (const char c : std::string(" '\"\\$#;&|<>*?![]{}()~`^\t\n") + '\x7f') {
    // Each special character is put between two letters, so it is tested neither first nor last in
    // the word.
    const std::string word = std::string("a") + c + "b";
    SCOPED_TRACE(word);
    EXPECT_FALSE(plainWord(word));
    EXPECT_NE(shellWord(word), word);
    EXPECT_NE(sbatchWord(word), word);
  }
}

// --frames is dropped in both forms, as two words or as --frames=VALUE, and every occurrence is
// dropped. The other options keep their order.
TEST(Farm, FramesAreTakenOutOfThePassedOptions) {
  EXPECT_EQ(withoutFrames({"-o", "a.#.png", "--frames", "1-9", "--size", "9x9"}),
            (std::vector<std::string>{"-o", "a.#.png", "--size", "9x9"}));
  EXPECT_EQ(withoutFrames({"--frames=1-9", "-o", "x.png", "--frames", "3"}), (std::vector<std::string>{"-o", "x.png"}));
}

// Runs a command with bash and gives back what it printed (stdout and stderr).
struct Ran {
  // This is -1 when the shell did not exit normally, such as when a signal ended it; otherwise it
  // is the exit code.
  int status = -1;
  std::string out;
};
Ran runShell(const std::string& command, const std::filesystem::path& scratch) {
  const std::string out = (scratch / "ran.out").string();
  // Stdout and stderr both go to one file in the scratch folder, which each call overwrites.
  const int status = std::system((command + " > '" + out + "' 2>&1").c_str());
  std::ifstream in(out, std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  // WIFEXITED and WEXITSTATUS decode the wait status that std::system returns.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read.str()};
}

// The paths contain a space and the log folder contains '%', so scripts built from this job
// exercise quoting on both the bash side and the #SBATCH side. 14 frames in chunks of 6 give three
// tasks: 1-6, 7-12 and 13-14.
SlurmJob exampleJob() {
  SlurmJob job;
  job.command = "/usr/bin/quiltora";
  job.leading = {"--plugin", "/opt/q/Quiltora.so"};
  job.renderArgs = {"-o", "/shared/show 1/out/f.#.png", "--size", "480x270"};
  job.frames = parseFrameList("1-14");
  job.output = "/shared/show 1/out/f.#.png";
  job.chunk = 6;
  job.maxRunning = 2;
  job.cpus = 2;
  job.jobName = "drift";
  job.partition = "render";
  job.workFolder = "/shared/show 1";
  job.logFolder = "/shared/logs/100%";
  return job;
}

// The expected fragments show the following. "--array=0-2%2" is three tasks numbered 0 to 2 with
// at most maxRunning of them at once. The '%' of the log folder is doubled on the --output line,
// beside the %A and %a patterns. Bash gets the folder and the output path single-quoted.
TEST(Farm, ScriptIsAJobArrayOfRenderChunks) {
  SlurmJob job = exampleJob();
  const std::string script = slurmScript(job);
  for (const char* line : {"#!/bin/bash\n#SBATCH --job-name=drift\n", "\n#SBATCH --array=0-2%2\n",
                           "\n#SBATCH --cpus-per-task=2\n", "\n#SBATCH --output=/shared/logs/100%%/drift-%A-%a.log\n",
                           "\n#SBATCH --open-mode=append\n", "\n#SBATCH --requeue\n", "\n#SBATCH --partition=render\n",
                           "\n  0) frames=1-6 ;;\n", "\n  2) frames=13-14 ;;\n",
                           "\n# farm status: output=/shared/show 1/out/f.#.png\n# farm status: frames=1-14\n"
                           "# farm status: chunk=6\n",
                           "\nif ! cd -- '/shared/show 1' 2>/dev/null; then\n",
                           "\n{ /usr/bin/quiltora --plugin /opt/q/Quiltora.so render --frames \"$frames\" "
                           "--skip-existing --keep-going --frame-log -o '/shared/show 1/out/f.#.png' --size 480x270 "
                           "2>&3 3>&-; } 3>&2 2>/dev/null\n"})
    EXPECT_NE(script.find(line), std::string::npos) << line << "\nin\n" << script;
  // The last chunk is 13-14, so the frame 14 must not appear as a case line of its own.
  EXPECT_EQ(script.find("frames=14"), std::string::npos);
  // Slurm reads directives only before the first command: every one is.
  const size_t firstCommand = script.find("\ntask=");
  // "\ntask=" marks the first command. The last #SBATCH before it must be the partition line.
  EXPECT_EQ(script.rfind("#SBATCH", firstCommand), script.find("#SBATCH --partition"));

  // Run with an array task id, the script runs render on that task's chunk.
  quiltora::testing::TempFolder folder("farm");
  // echo takes the renderer's place, so a task prints the command line it would run. Without the
  // leading options, that line starts at "render", and the work folder must exist for the script's
  // cd to succeed.
  job.command = "echo";
  job.leading.clear();
  job.workFolder = folder.path().string();
  const std::string path = (folder.path() / "job.sh").string();
  std::ofstream(path) << slurmScript(job);
  for (const auto& [task, expected] : std::vector<std::pair<std::string, std::string>>{
           {"1", "render --frames 7-12 --skip-existing --keep-going --frame-log -o /shared/show 1/out/f.#.png --size 480x270"},
           {"2", "render --frames 13-14 --skip-existing --keep-going --frame-log -o /shared/show 1/out/f.#.png --size 480x270"}}) {
    // The script takes its task from SLURM_ARRAY_TASK_ID. With no job id in the environment, the
    // banner shows "?".
    const Ran ran = runShell("SLURM_ARRAY_TASK_ID=" + task + " bash " + path, folder.path());
    ASSERT_EQ(ran.status, 0) << ran.out;
    std::istringstream in(ran.out);
    std::string banner, line;
    // The first line is the task's banner and the second is echo's output. echo joins its
    // arguments with spaces, so the quoted path comes back unquoted.
    std::getline(in, banner);
    std::getline(in, line);
    EXPECT_EQ(banner.rfind("quiltora farm: task " + task + " of job ?", 0), 0u) << banner;
    EXPECT_EQ(line, expected);
  }
  // A task id the array does not have runs nothing.
  EXPECT_NE(runShell("SLURM_ARRAY_TASK_ID=3 bash " + path, folder.path()).status, 0);
}

// Values sbatch would read as its own syntax (a quote, a '#', a backslash, a
// space) are escaped on the #SBATCH lines; bash gets them single-quoted.
TEST(Farm, SbatchWordsEscapeEverySpecialCharacter) {
  // A comma, '%' and plain path characters stay bare. A space, quote, '#', backslash or '$' puts
  // the value in double quotes, with each '"' and '\' inside escaped by a backslash.
  const std::pair<std::string, std::string> cases[] = {
      {"/shared/out.farm", "/shared/out.farm"},
      {"/logs/100%%/x-%A-%a.log", "/logs/100%%/x-%A-%a.log"},
      {"/a b/c", "\"/a b/c\""},
      {"/Director's \"cut\" #2", "\"/Director's \\\"cut\\\" #2\""},
      {"/x\\y", "\"/x\\\\y\""},
      {"$(touch PWNED)", "\"$(touch PWNED)\""},
      {"a,b", "a,b"},
  };
  for (const auto& [value, written] : cases) EXPECT_EQ(sbatchWord(value), written) << value;
}

TEST(Farm, ValuesWithLineBreaksOrControlsCannotGoIntoAScript) {
  // Line breaks, carriage return, NUL, tab and DEL are refused rather than quoted. Quotes, '#',
  // "$(...)" and multibyte UTF-8 pass. The NUL case is built with an explicit length so that its
  // zero byte stays in the string.
  const std::pair<std::string, bool> cases[] = {
      {"/plain/folder", false}, {"/Director's \"cut\" #2", false}, {"$(touch PWNED)", false},
      {"nl\ntouch PWNED", true}, {"cr\rx", true},                  {std::string("nul\0x", 5), true},
      {"tab\tx", true},         {"del\x7fx", true},                 {"caf\xc3\xa9", false},
  };
  for (const auto& [value, refused] : cases) EXPECT_EQ(scriptValueProblem(value).has_value(), refused) << value;
}

// Whatever the folder and the arguments hold, bash reads them as data: the
// task runs in that folder, gets every argument back unchanged, and nothing
// in them runs.
TEST(Farm, ScriptCarriesAnyFolderAndArgumentAsData) {
  quiltora::testing::TempFolder folder("farm");
  // The folder name holds single and double quotes, '#', both forms of command substitution, ';',
  // a backslash and '%'. Any of these would run or split the words if left unquoted.
  const std::string odd = "Director's \"cut\" #2 $(touch PWNED) `touch PWNED` ; \\ %";
  const std::filesystem::path work = folder.path() / odd;
  std::filesystem::create_directories(work);
  const std::filesystem::path tool = folder.path() / "tool $x.sh";
  // The tool prints its working folder and then each argument in brackets. This shows where the
  // task ran and how the words were split. Its own name holds "$x", so the command path must be
  // quoted too.
  std::ofstream(tool) << "#!/bin/bash\npwd\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  SlurmJob job = exampleJob();
  job.command = tool.string();
  job.leading = {"--plugin", (work / "m.so").string()};
  job.renderArgs = {"-o", (work / "f.#.png").string(), "--background-color", "#F2B134", "--x", odd};
  job.workFolder = work.string();
  // The log folder gets the odd name as well, so the #SBATCH --output line carries it. Run
  // directly, bash reads #SBATCH lines as comments.
  job.logFolder = work.string();
  const std::string path = (folder.path() / "job.sh").string();
  std::ofstream(path) << slurmScript(job);
  // The script runs from inside the folder, so a relative touch would create PWNED where the scan
  // below looks for it.
  const Ran ran = runShell("cd '" + folder.path().string() + "' && SLURM_ARRAY_TASK_ID=0 bash job.sh", folder.path());
  ASSERT_EQ(ran.status, 0) << ran.out;
  std::ostringstream expected;
  expected << work.string() << "\n[--plugin]\n[" << (work / "m.so").string() << "]\n[render]\n[--frames]\n[1-6]\n"
           << "[--skip-existing]\n[--keep-going]\n[--frame-log]\n[-o]\n[" << (work / "f.#.png").string()
           << "]\n[--background-color]\n[#F2B134]\n[--x]\n[" << odd << "]\n";
  // This searches rather than comparing the whole output, because the task's banner comes before
  // the tool's output.
  EXPECT_NE(ran.out.find(expected.str()), std::string::npos) << ran.out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder.path()))
    EXPECT_NE(e.path().filename(), "PWNED") << e.path();
}

// A node where the submit folder is missing: the task ends at once, with a
// line in its log, and renders nothing anywhere else.
TEST(Farm, ATaskWhoseFolderIsMissingFailsWithALine) {
  quiltora::testing::TempFolder folder("farm");
  SlurmJob job = exampleJob();
  job.command = "touch";
  job.leading.clear();
  job.renderArgs = {(folder.path() / "ran").string()};
  // This folder is never created, and its name holds quotes that the failure message must repeat.
  job.workFolder = (folder.path() / "gone 'x'").string();
  const std::string path = (folder.path() / "job.sh").string();
  std::ofstream(path) << slurmScript(job);
  const Ran ran = runShell("SLURM_ARRAY_TASK_ID=1 bash " + path, folder.path());
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.out.find("\nquiltora farm: task 1 failed on "), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find(": cannot enter the folder " + job.workFolder + " (every node must see it under the same path)\n"),
            std::string::npos)
      << ran.out;
  // touch never ran, because the failed cd ends the task before the render command.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "ran"));
}

// A render killed outright cannot log its end: the script does.
TEST(Farm, ARenderKilledOutrightIsLoggedByItsTask) {
  quiltora::testing::TempFolder folder("farm");
  const std::filesystem::path tool = folder.path() / "die.sh";
  // The tool prints one frame line and then kills its own shell with SIGKILL, so it can print
  // nothing about its end.
  std::ofstream(tool) << "#!/bin/bash\necho 'quiltora: wrote frame 1: x'\nkill -KILL $$\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  SlurmJob job = exampleJob();
  job.command = tool.string();
  job.leading.clear();
  job.workFolder = folder.path().string();
  const std::string path = (folder.path() / "job.sh").string();
  std::ofstream(path) << slurmScript(job);
  const Ran ran = runShell("SLURM_ARRAY_TASK_ID=0 bash " + path, folder.path());
  // Bash reports a child ended by signal 9 as status 128 + 9, and the script exits with that
  // status.
  EXPECT_EQ(ran.status, 128 + 9);
  std::istringstream lines(ran.out);
  std::string banner, wrote, killed, more;
  std::getline(lines, banner);
  std::getline(lines, wrote);
  std::getline(lines, killed);
  EXPECT_EQ(wrote, "quiltora: wrote frame 1: x");
  EXPECT_EQ(killed.rfind("quiltora farm: task 0: quiltora ended by signal KILL on ", 0), 0u) << ran.out;
  // There must be exactly three lines: the banner, the tool's frame line and the script's line
  // about the signal.
  EXPECT_FALSE(std::getline(lines, more)) << "nothing more: " << ran.out;
  // A command the node cannot run is said too (bash's own word is not logged).
  job.command = (folder.path() / "not there").string();
  std::ofstream(path) << slurmScript(job);
  const Ran missing = runShell("SLURM_ARRAY_TASK_ID=0 bash " + path, folder.path());
  // This checks a command path with a space that does not exist. Bash gives 127 for that, and the
  // script passes 127 on and explains it in its own words.
  EXPECT_EQ(missing.status, 127);
  EXPECT_NE(missing.out.find("\nquiltora farm: task 0 failed on "), std::string::npos) << missing.out;
  EXPECT_NE(missing.out.find(": cannot run " + job.command + " there (status 127)\n"), std::string::npos) << missing.out;
}

// Each run is first, step and count, and its i-th frame is first + i*step. Expanding every run in
// order must rebuild descending, stepped, negative and irregular lists.
TEST(Farm, FrameRunsGiveTheFramesBack) {
  for (const char* list : {"1-10", "10-1", "1-20x3,5,7,100-90x5", "-5-5", "1,2,4,8,16", "7"}) {
    const std::vector<int32_t> frames = parseFrameList(list);
    std::vector<int32_t> back;
    for (const FrameRun& r : frameRuns(frames))
      for (int64_t i = 0; i < r.count; ++i) back.push_back(static_cast<int32_t>(r.first + i * r.step));
    EXPECT_EQ(back, frames) << list;
  }
  // Ten million consecutive frames form a single run.
  EXPECT_EQ(frameRuns(parseFrameList("1-10000000")).size(), 1u);
  // This list gives three runs: 1-10 with step 1, 20-11 with step -1, and 30,35,…,50 with step 5.
  EXPECT_EQ(frameRuns(parseFrameList("1-10,20-11,30-50x5")).size(), 3u);
}

// More tasks than a table should list: the script works each task's frames
// out from the runs, stays small, and gives every task the frames chunkFrames
// gives it.
TEST(Farm, ManyTasksAreWorkedOutNotListed) {
  struct Case {
    const char* frames;
    int chunk;
    std::vector<size_t> tasks;  // besides the first, the last and those where runs meet
  };
  const Case cases[] = {
      {"1-10000000", 10, {1, 4999, 123456}},
      {"1-3000,9000-6001,20000-30000x7,40000,40005,-20--10", 5, {7, 700}},
      {"5000-1", 3, {2, 1000}},
  };
  quiltora::testing::TempFolder folder("farm");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    SlurmJob job = exampleJob();
    job.frames = parseFrameList(c.frames);
    job.chunk = c.chunk;
    job.command = "echo";
    job.leading.clear();
    job.renderArgs.clear();
    job.workFolder = folder.path().string();
    const std::string script = slurmScript(job);
    // "1-10000000" in chunks of 10 is a million tasks. The script must stay under 4 KiB and list
    // no case for task 0, so it works each task's frames out from the runs.
    EXPECT_LT(script.size(), 4096u);
    EXPECT_EQ(script.find("  0) frames="), std::string::npos);
    const std::string path = (folder.path() / "job.sh").string();
    std::ofstream(path) << script;
    const std::vector<std::string> chunks = chunkFrames(job.frames, c.chunk);
    // Every case must have more tasks than the script would list, so the computed path is the one
    // being tested.
    ASSERT_GT(chunks.size(), LISTED_TASKS);
    std::vector<size_t> tasks = c.tasks;
    tasks.insert(tasks.end(), {0, chunks.size() - 1});
    size_t at = 0;
    // For each run, the tasks holding its first and its last frame are added, since a chunk may
    // straddle two runs. For "5000-1" in chunks of 3, the single run of 5000 frames adds tasks 0
    // and 4999/3 = 1666.
    for (const FrameRun& r : frameRuns(job.frames)) {
      tasks.push_back(at / static_cast<size_t>(c.chunk));
      at += static_cast<size_t>(r.count);
      tasks.push_back((at - 1) / static_cast<size_t>(c.chunk));
    }
    for (const size_t task : tasks) {
      const Ran ran = runShell("SLURM_ARRAY_TASK_ID=" + std::to_string(task) + " bash " + path, folder.path());
      ASSERT_EQ(ran.status, 0) << ran.out;
      const std::string prefix = "render --frames ";
      const size_t start = ran.out.find(prefix);
      ASSERT_NE(start, std::string::npos) << ran.out;
      // The frame list is the word after "render --frames ", up to the next space.
      const std::string list = ran.out.substr(start + prefix.size(), ran.out.find(' ', start + prefix.size()) -
                                                                        start - prefix.size());
      // Frames are compared after parsing, so a list written differently but holding the same
      // frames passes.
      EXPECT_EQ(parseFrameList(list), parseFrameList(chunks[task])) << "task " << task << ": " << list;
    }
    // The task one past the last must fail.
    EXPECT_NE(runShell("SLURM_ARRAY_TASK_ID=" + std::to_string(chunks.size()) + " bash " + path, folder.path()).status, 0);
  }
}

TEST(Farm, JobIdIsFoundHoweverSbatchDressesIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"4711\n", "4711"},
      {"4711;cluster-a\n", "4711"},
      {"sbatch: warning: the partition is busy\n4711\n", "4711"},
      {"Welcome to the farm (2026)\n  4711  \n", "4711"},
      {"Submitted batch job 4711\n", "4711"},
      {"NOTE: site policy 12 applies\nSubmitted batch job 4711 on cluster b\n", "4711"},
      {"", ""},
      {"sbatch: error: nothing\n", ""},
      {"job 12a\n", ""},
  };
  // The cases expect the id from "Submitted batch job N", from a line holding only a number, or
  // before ";cluster". Numbers inside other text are ignored, and the result is "" when no line
  // qualifies or the candidate holds letters.
  for (const auto& [said, id] : cases) EXPECT_EQ(jobIdIn(said), id) << said;
}

TEST(Farm, PathOptionsAreMadeAbsolute) {
  const std::vector<std::string> given{"-o", "out/f.#.png", "-iin/x.#.png", "--layer", "l.png", "--preset=p.json",
                                       "--input", "/abs/in.png", "--size", "9x9", "--output=o/#.png", "--tile-size",
                                       "12"};
  // Relative paths after -o, the attached -i, --layer, --preset= and --output= get the folder
  // prefixed. Absolute paths and non-path values such as --size and --tile-size stay as given.
  EXPECT_EQ(withAbsolutePaths(given, "/w d"),
            (std::vector<std::string>{"-o", "/w d/out/f.#.png", "-i/w d/in/x.#.png", "--layer", "/w d/l.png",
                                      "--preset=/w d/p.json", "--input", "/abs/in.png", "--size", "9x9",
                                      "--output=/w d/o/#.png", "--tile-size", "12"}));
}

TEST(Farm, TheChunkThatFitsTheArraySize) {
  struct Case {
    size_t frames;
    int64_t max;
    int chunk;
  };
  for (const Case c : {Case{10000, 1001, 10}, Case{10010, 1001, 10}, Case{10011, 1001, 11}, Case{5, 1001, 1},
                       Case{10000000, 4000001, 3}}) {
    // The expected chunk is the smallest whose task count fits. For 10011 frames with max 1001,
    // chunk 10 gives 1002 tasks, one too many, so chunk 11 (911 tasks) is expected.
    EXPECT_EQ(chunkThatFits(c.frames, c.max), c.chunk) << c.frames << " in " << c.max;
    // The task count is ceil(frames / chunk) by integer division, and it must not exceed the
    // maximum.
    EXPECT_LE((c.frames + static_cast<size_t>(c.chunk) - 1) / static_cast<size_t>(c.chunk), static_cast<size_t>(c.max));
  }
}

}  // namespace
}  // namespace quiltora::cli
