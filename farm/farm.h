// quiltora farm slurm: a sequence sent to a Slurm cluster as a job array,
// one task per chunk of frames, each task the ordinary render command with
// its own frame list and --skip-existing. The farm schedules; it never
// renders.
#pragma once

#include <cstdint>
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
  std::string logFolder;    // empty: the output's folder
  bool dryRun = false;      // print the script instead of submitting it
};

// What a batch script is made from.
struct SlurmJob {
  std::string command;                  // the quiltora to run on the nodes
  std::vector<std::string> leading;     // arguments before "render" (--plugin)
  std::vector<std::string> renderArgs;  // the render options, as given, without --frames
  std::vector<std::string> chunks;      // each task's frame list, in task order
  std::string frames;                   // the whole list, as given
  size_t frameCount = 0;
  int chunk = 1, maxRunning = 0, cpus = 1;
  std::string jobName, partition;
  std::string workFolder;  // absolute: where relative names are resolved
  std::string logFolder;   // absolute
};

// The frames cut into chunks of n (the last may be shorter), each written
// as a frame list render reads ("1-6", "1-11x2", "3,7").
std::vector<std::string> chunkFrames(const std::vector<int32_t>& frames, int n);
// The batch script: readable, with the chunks as a table by array task id.
std::string slurmScript(const SlurmJob& job);
// The arguments without --frames and its value (--frames X, --frames=X).
std::vector<std::string> withoutFrames(const std::vector<std::string>& args);

// The "farm slurm" subcommand and its options; the render options reach it
// as extras, checked by render's own parser.
CLI::App* addFarmSlurmCommand(CLI::App& farm, FarmOptions& options);
// Checks the render options as render does, writes the script and prints it
// (--dry-run) or submits it with sbatch and prints the job id.
int runFarmSlurm(LoadedEffect& effect, const FarmOptions& farm, const RenderOptions& render,
                 const ControlOptions& controls, const std::vector<std::string>& given, const std::string& plugin);

}  // namespace quiltora::cli
