// quiltora farm slurm: a sequence sent to a Slurm cluster as a job array,
// one task per chunk of frames, each task the ordinary render command with
// its own frame list, --skip-existing and --keep-going. The farm schedules;
// it never renders. quiltora farm status: what became of a job's frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "values/shell_word.h"

namespace CLI {
class App;
}

namespace quiltora::cli {

struct LoadedEffect;
struct RenderOptions;
struct ControlOptions;

// The farm's own options; the render options are given beside them.
struct FarmOptions {
  int chunk = 0;            // frames per task
  int maxRunning = 0;       // tasks running at once (0: as many as the cluster gives)
  std::string partition;    // empty: the cluster's default
  std::string jobName = "quiltora";
  std::string logFolder;    // empty: FRAMES.farm beside the frames' folder
  bool dryRun = false;      // print the script instead of submitting it
};

// quiltora farm status: a job by its id (its script found in the log
// folder) or the kept script itself.
struct FarmStatusOptions {
  std::string job;
  std::string logFolder;  // empty: the current folder
};

// A run of frames a steady step apart: first, first + step, ... (count).
struct FrameRun {
  int64_t first = 0, step = 0;
  int64_t count = 0;
};

// What a batch script is made from. Every path is absolute.
struct SlurmJob {
  std::string command;                  // the quiltora to run on the nodes
  std::vector<std::string> leading;     // arguments before "render" (--plugin)
  std::vector<std::string> renderArgs;  // the render options without --frames, paths made absolute
  std::vector<int32_t> frames;          // the whole list, in order
  std::string output;                   // the output pattern (for farm status)
  int chunk = 1, maxRunning = 0, cpus = 1;
  std::string jobName, partition;
  std::string workFolder;  // where the task runs (relative names in presets and options)
  std::string logFolder;
};

// The frames cut into chunks of n (the last may be shorter), each written
// as a frame list render reads ("1-6", "1-11x2", "3,7").
std::vector<std::string> chunkFrames(const std::vector<int32_t>& frames, int n);
// The frames as runs of a steady step, up or down: as few as the list allows.
std::vector<FrameRun> frameRuns(const std::vector<int32_t>& frames);
// The value on an #SBATCH line as sbatch reads it back: as it is when it
// holds nothing special, else in double quotes with a backslash before a
// quote or a backslash (sbatch reads a quote, a '#' and a space outside
// quotes as its own syntax, and ends a word at a space even behind a
// backslash).
std::string sbatchWord(const std::string& value);
// Why a value cannot go into a batch script (a line break or another control
// character, which would end an #SBATCH line or a log's line), or nothing.
std::optional<std::string> scriptValueProblem(const std::string& value);
// Up to this many tasks the script lists each task's frames; beyond, it
// works them out from the runs of frames, so its size does not grow with the
// frame count.
constexpr size_t LISTED_TASKS = 1000;
// The batch script: readable, with the chunks as a table by array task id.
std::string slurmScript(const SlurmJob& job);
// The arguments without --frames and its value (--frames X, --frames=X).
std::vector<std::string> withoutFrames(const std::vector<std::string>& args);
// The path options' values (-o, -i, --layer, --preset, in every spelling)
// made absolute against `folder`.
std::vector<std::string> withAbsolutePaths(const std::vector<std::string>& args, const std::string& folder);
// The job id in what sbatch printed: "123", "123;cluster", "Submitted batch
// job 123", after any warnings. Empty when there is none.
std::string jobIdIn(const std::string& said);
// The array task count that fits a cluster's MaxArraySize (ids 0 to max-1),
// and the smallest chunk that fits it.
int chunkThatFits(size_t frames, int64_t maxArraySize);

// The "farm slurm" subcommand and its options; the render options reach it
// as extras, checked by render's own parser.
CLI::App* addFarmSlurmCommand(CLI::App& farm, FarmOptions& options);
// Checks the render options as render does and what every task will need,
// writes the script and prints it (--dry-run) or submits it with sbatch and
// prints the job id.
int runFarmSlurm(LoadedEffect& effect, const FarmOptions& farm, const RenderOptions& render,
                 const ControlOptions& controls, const std::vector<std::string>& given, const std::string& plugin);

CLI::App* addFarmStatusCommand(CLI::App& farm, FarmStatusOptions& options);
// Prints what became of each frame; status 0 when every frame exists.
int runFarmStatus(const FarmStatusOptions& options);

}  // namespace quiltora::cli
