// quiltora farm slurm: checks a sequence's render options as render would,
// writes the batch script and submits it with sbatch.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "values/effect.h"
#include "values/errors.h"
#include "farm/farm.h"
#include "values/frame_range.h"
#include "images/image_file.h"
#include "values/name_pattern.h"

extern char** environ;

namespace quiltora::cli {

namespace fs = std::filesystem;

CLI::App* addFarmSlurmCommand(CLI::App& farm, FarmOptions& o) {
  CLI::App* slurm = farm.add_subcommand(
      "slurm",
      "a job array of render chunks on a Slurm cluster: any render option goes with it, -o and --frames are "
      "required (quiltora render --help lists them); each task renders its chunk with --skip-existing and logs one "
      "line per frame");
  slurm->allow_extras();
  slurm->add_option("--chunk", o.chunk, "frames per array task")->type_name("N")->required();
  slurm->add_option("--max-running", o.maxRunning, "tasks running at once (default: as many as the cluster gives)")
      ->type_name("M");
  slurm->add_option("--partition", o.partition, "the partition to run in (default: the cluster's)")->type_name("P");
  slurm->add_option("--job-name", o.jobName, "the job's name, also the start of its logs' names (default quiltora)")
      ->type_name("NAME");
  slurm->add_option("--log-folder", o.logFolder,
                    "where each task's log NAME-JOBID-TASK.log and the script NAME-JOBID.sh go (default: the "
                    "output's folder)")
      ->type_name("DIR");
  slurm->add_flag("--dry-run", o.dryRun, "print the batch script instead of submitting it");
  slurm->footer(
      "\nExample (paths on a folder every node shares, the package installed on every node):\n"
      "  mkdir -p out && quiltora farm slurm -o out/drift.#.png --frames 1-48 --chunk 6 --max-running 2 --size 480x270 \\\n"
      "    --preset /usr/share/quiltora/presets/drift.json --dry-run");
  return slurm;
}

namespace {

fs::path absoluteFolder(const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) throw Failure("cannot find the folder " + folder.string() + ": " + ec.message());
  absolute = absolute.lexically_normal();
  if (absolute.has_filename() == false && absolute != absolute.root_path()) absolute = absolute.parent_path();
  return absolute;
}

// Runs sbatch on the script and returns the job id it prints.
std::string submit(const fs::path& script) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw Failure(std::string("cannot run sbatch: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string parsable = "--parsable", file = script.string(), name = "sbatch";
  char* argv[] = {name.data(), parsable.data(), file.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "sbatch", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw Failure(std::string("cannot run sbatch: ") + std::strerror(spawned) +
                  " (is Slurm's client installed? --dry-run prints the script)");
  }
  std::string said;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) said.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw Failure("sbatch refused the job (its message is above; --dry-run prints the script)");
  // --parsable prints "ID" or "ID;CLUSTER".
  const std::string id = said.substr(0, said.find_first_of(";\n"));
  if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw Failure("sbatch said no job id (\"" + said.substr(0, said.find('\n')) + "\")");
  return id;
}

}  // namespace

int runFarmSlurm(LoadedEffect& effect, const FarmOptions& farm, const RenderOptions& render,
                 const ControlOptions& controls, const std::vector<std::string>& given, const std::string& plugin) {
  if (!render.framesGiven) throw UsageError("farm slurm: --frames is required");
  if (farm.chunk < 1) throw UsageError("--chunk: must be at least 1 (got " + std::to_string(farm.chunk) + ")");
  if (farm.maxRunning < 0)
    throw UsageError("--max-running: must be 0 (no limit) or more (got " + std::to_string(farm.maxRunning) + ")");
  if (render.jobs < 1) throw UsageError("--jobs: must be at least 1 (got " + std::to_string(render.jobs) + ")");
  if (farm.jobName.empty() || !std::all_of(farm.jobName.begin(), farm.jobName.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
      }))
    throw UsageError("--job-name: \"" + farm.jobName + "\" may hold only letters, digits, '_', '-' and '.'");
  const std::vector<int32_t> frames = parseFrameList(render.frames);
  std::vector<int32_t> sorted = frames;
  std::sort(sorted.begin(), sorted.end());
  if (const auto twice = std::adjacent_find(sorted.begin(), sorted.end()); twice != sorted.end())
    throw UsageError("--frames: frame " + std::to_string(*twice) + " is given twice");
  const NamePattern output(render.output);
  if (frames.size() > 1 && !output.numbered())
    throw UsageError("--output: " + render.output + " has no frame number (#, @ or %04d) for " +
                     std::to_string(frames.size()) + " frames");
  // What every task would refuse is refused here, once: the output's format
  // and folder, the controls' values and the preset.
  checkWritable(output.name(frames.front()));
  applyControls(effect, controls, render.layer, 1);

  SlurmJob job;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  job.command = ec ? "quiltora" : self.string();
  if (!plugin.empty()) job.leading = {"--plugin", fs::absolute(plugin, ec).string()};
  for (const std::string& a : withoutFrames(given))
    if (a != "-q" && a != "--quiet") job.renderArgs.push_back(a);  // the log is the point
  job.chunks = chunkFrames(frames, farm.chunk);
  job.frames = render.frames;
  job.frameCount = frames.size();
  job.chunk = farm.chunk;
  job.maxRunning = farm.maxRunning;
  job.cpus = render.jobs;
  job.jobName = farm.jobName;
  job.partition = farm.partition;
  job.workFolder = absoluteFolder(fs::current_path()).string();
  const fs::path logFolder =
      absoluteFolder(farm.logFolder.empty() ? fs::path(output.name(frames.front())).parent_path() : fs::path(farm.logFolder));
  if (!fs::is_directory(logFolder, ec)) throw Failure("--log-folder: no folder " + logFolder.string());
  job.logFolder = logFolder.string();
  const std::string script = slurmScript(job);

  if (farm.dryRun) {
    std::cout << script << std::flush;
    if (!std::cout) throw Failure("cannot write to the standard output");
    return 0;
  }
  // The script stays beside the logs under the job's id, as a record of what ran.
  const fs::path pending = logFolder / ("." + farm.jobName + "-submit-" + std::to_string(::getpid()) + ".sh");
  {
    std::ofstream file(pending, std::ios::binary | std::ios::trunc);
    file << script;
    file.close();
    if (!file) throw Failure("cannot write the batch script " + pending.string());
  }
  std::string id;
  try {
    id = submit(pending);
  } catch (...) {
    fs::remove(pending, ec);
    throw;
  }
  const fs::path kept = logFolder / (farm.jobName + "-" + id + ".sh");
  fs::rename(pending, kept, ec);
  std::cerr << "quiltora: submitted job " << id << ": " << job.chunks.size() << " tasks, logs "
            << (logFolder / (farm.jobName + "-" + id + "-TASK.log")).string() << "\n";
  std::cout << id << std::endl;
  return 0;
}

}  // namespace quiltora::cli
