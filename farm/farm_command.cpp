// quiltora farm slurm: checks a sequence's render options as render would,
// writes the batch script and submits it with sbatch.
#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

#include <CLI/CLI.hpp>

#include "values/effect.h"
#include "values/errors.h"
#include "farm/farm.h"
#include "values/frame_range.h"
#include "images/image_file.h"
#include "images/whole_file.h"
#include "values/name_pattern.h"
#include "runs/sequence.h"

// Checks a render sequence's options and submits it to Slurm as a job array, or prints the batch
// script instead. runFarmSlurm validates the farm options and runs render's own sequence and
// control checks against absolute paths. It then queries the cluster through runCaptured (sinfo,
// scontrol) and builds a SlurmJob for slurmScript. When submitting, the script goes to a hidden
// pending file in the log folder, sbatch is run on it, and the file is renamed to NAME-JOBID.sh.
// The two add functions register the subcommands whose parsed options later reach runFarmSlurm and
// runFarmStatus; environ is handed to posix_spawnp so spawned tools inherit this process's
// environment.
extern char** environ;

namespace quiltora::cli {

namespace fs = std::filesystem;

CLI::App* addFarmSlurmCommand(CLI::App& farm, FarmOptions& o) {
  CLI::App* slurm = farm.add_subcommand(
      "slurm",
      "a job array of render chunks on a Slurm cluster: any render option goes with it, -o and --frames are "
      "required (quiltora render --help lists them); each task renders its chunk with --skip-existing and "
      "--keep-going and logs one line per frame. Every task's inputs, the preset, the output folder, the partition "
      "and the array's size are checked before anything is submitted");
  // Unknown arguments are kept as extras rather than refused: that is how render's options travel
  // beside the farm's own and reach runFarmSlurm as `given`.
  slurm->allow_extras();
  // Required by the parser, but a value such as 0 or -3 still parses; runFarmSlurm refuses
  // anything below 1.
  slurm->add_option("--chunk", o.chunk, "frames per array task")->type_name("N")->required();
  slurm->add_option("--max-running", o.maxRunning, "tasks running at once (default: as many as the cluster gives)")
      ->type_name("M");
  slurm->add_option("--partition", o.partition, "the partition to run in (default: the cluster's)")->type_name("P");
  slurm->add_option("--job-name", o.jobName, "the job's name, also the start of its logs' names (default quiltora)")
      ->type_name("NAME");
  slurm->add_option("--log-folder", o.logFolder,
                    "where each task's log NAME-JOBID-TASK.log and the script NAME-JOBID.sh go (default: FOLDER.farm "
                    "beside the frames' FOLDER, made when missing)")
      ->type_name("DIR");
  slurm->add_flag("--dry-run", o.dryRun, "print the batch script instead of submitting it");
  slurm->footer(
      "\nExample (paths on a folder every node shares, the package installed on every node):\n"
      "  mkdir -p out && quiltora farm slurm -o out/drift.#.png --frames 1-48 --chunk 6 --max-running 2 --size 480x270 \\\n"
      "    --preset /usr/share/quiltora/presets/drift.json --dry-run");
  return slurm;
}

CLI::App* addFarmStatusCommand(CLI::App& farm, FarmStatusOptions& o) {
  CLI::App* status = farm.add_subcommand(
      "status",
      "what became of a farm job's frames: written, skipped (there before), failed with the reason, and missing, "
      "from its tasks' logs and the output folder; status 0 when every frame exists");
  // A bare id is looked up in the log folder; a path names the kept script directly.
  status->add_option("job", o.job, "the job id, or the path of the script farm slurm kept (NAME-JOBID.sh)")
      ->type_name("JOB")
      ->required();
  status->add_option("--log-folder", o.logFolder, "the folder of the job's script and logs (default: the current one)")
      ->type_name("DIR");
  status->footer("\nExample:\n  quiltora farm status 4711 --log-folder out.farm");
  return status;
}

namespace {

// Turns a folder into an absolute, normalised path with no trailing separator: "out/" from /w
// gives /w/out, the root stays as it is, and an empty folder means the current one. Throws Failure
// when the absolute path cannot be formed.
fs::path absoluteFolder(const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) throw Failure("cannot find the folder " + folder.string() + ": " + ec.message());
  absolute = absolute.lexically_normal();
  if (absolute.has_filename() == false && absolute != absolute.root_path()) absolute = absolute.parent_path();
  return absolute;
}

// A value shown in a one-line message: control characters as escapes.
std::string visible(const std::string& value) {
  std::string text;
  // Example: "a\tb" becomes a\tb written out, and byte 0x01 becomes \x01. The c >= 0 test matters
  // where char is signed: bytes above 0x7F are negative there and are copied unchanged rather than
  // escaped.
  for (const char c : value) {
    if (c == '\n') text += "\\n";
    else if (c == '\r') text += "\\r";
    else if (c == '\t') text += "\\t";
    else if ((c >= 0 && c < 0x20) || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
      text += hex;
    } else {
      text += c;
    }
  }
  return text;
}

// Refuses a value the batch script cannot carry as data.
void checkScriptValue(const std::string& what, const std::string& value) {
  // The value is shown with visible() so a line break in it cannot split the one-line error.
  if (const auto problem = scriptValueProblem(value))
    throw UsageError(what + ": \"" + visible(value) + "\" cannot go into a batch script: " + *problem);
}

// Runs a program with its standard output captured and its standard error
// passed through (or dropped); nothing when it cannot be started.
std::optional<int> runCaptured(const std::vector<std::string>& args, std::string& said, bool quiet) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 below gives the child a fresh stdout
  // descriptor without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // posix_spawnp takes mutable char pointers, so the arguments are copied before pointing into
  // them.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    // posix_spawnp returns its error instead of setting errno; copying it lets submit report it
    // with strerror(errno).
    errno = spawned;
    return std::nullopt;
  }
  char buffer[4096];
  // Reads until end of file, retrying a read interrupted by a signal; any other read error ends
  // the capture with what was read so far.
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) said.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A normal exit gives its status; a signal gives 128 plus its number, so a child killed by
  // signal 9 reports 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Every frame's image of a numbered name (or the one image) is there to be
// read: a task would otherwise fail on it after waiting in the queue.
void checkInputs(const std::string& what, const std::string& pattern, const std::vector<int32_t>& frames) {
  const NamePattern names(pattern);
  std::vector<int32_t> missing;
  std::string first, why;
  // For a name without a frame number every frame reads the same file, so only the first frame is
  // checked; frames must hold at least one entry here.
  for (const int32_t frame : names.numbered() ? frames : std::vector<int32_t>{frames.front()}) {
    const std::string name = names.name(frame);
    struct stat st {};
    std::string problem;
    if (::stat(name.c_str(), &st) != 0) problem = errno == ENOENT ? "no such file" : std::strerror(errno);
    else if (S_ISDIR(st.st_mode)) problem = "it is a folder";
    else if (::access(name.c_str(), R_OK) != 0) problem = "it may not be read";
    if (problem.empty()) continue;
    // The message names the first unreadable file and its reason; every failing frame is still
    // collected for the count and list.
    if (missing.empty()) first = name, why = problem;
    missing.push_back(frame);
  }
  if (missing.empty()) return;
  std::string text = "cannot read " + first + ": " + why;
  if (names.numbered()) {
    std::string list = formatFrameList(missing);
    // A long list of failed frames is cut to 200 characters so the message stays readable.
    if (list.size() > 200) list = list.substr(0, 200) + "...";
    text += " (" + what + " " + pattern + ": " + std::to_string(missing.size()) + " of the " +
            std::to_string(frames.size()) + " frames' images cannot be read: " + list + ")";
  }
  throw Failure(text + "; nothing was submitted");
}

// What the cluster can say before anything is queued: the partitions it
// has and the largest array it takes. Unknown when Slurm's tools cannot tell.
void checkCluster(const std::string& partition, size_t frames, int chunk, size_t tasks) {
  if (!partition.empty()) {
    std::string said;
    // The partition check runs only when sinfo exits with 0; its standard error is dropped, so a
    // missing Slurm silently skips the check.
    if (runCaptured({"sinfo", "--noheader", "--format=%R"}, said, true) == 0) {
      std::set<std::string> known;
      std::istringstream in(said);
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) known.insert(line);
      std::istringstream wanted(partition);
      // A comma-joined --partition is checked name by name; an empty sinfo listing leaves every
      // name unchecked.
      for (std::string name; std::getline(wanted, name, ',');)
        if (!known.empty() && !known.count(name)) {
          std::string list;
          for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
          throw UsageError("--partition: the cluster has no partition \"" + name + "\" (it has " + list + ")");
        }
    }
  }
  std::string config;
  // Example: a line "MaxArraySize = 1001" gives 1001 (stoll skips the leading space), and 1200
  // tasks would then be refused with the smallest chunk that fits. An unreadable value or a line
  // without '=' leaves the limit unknown.
  if (runCaptured({"scontrol", "show", "config"}, config, true) == 0) {
    std::istringstream in(config);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("MaxArraySize", 0) != 0) continue;
      const size_t eq = line.find('=');
      if (eq == std::string::npos) break;
      long long max = 0;
      try {
        max = std::stoll(line.substr(eq + 1));
      } catch (const std::exception&) {
        break;
      }
      if (max > 0 && tasks > static_cast<unsigned long long>(max))
        throw UsageError("--chunk " + std::to_string(chunk) + ": " + std::to_string(frames) + " frames make " +
                         std::to_string(tasks) + " array tasks, but the cluster takes at most " + std::to_string(max) +
                         " (MaxArraySize); --chunk " + std::to_string(chunkThatFits(frames, max)) + " or more fits");
      // Only the first MaxArraySize line is read.
      break;
    }
  }
}

// Runs sbatch on the script and returns the job id it prints. A job sbatch
// accepted is never taken for a refused one: its script stays.
std::string submit(const fs::path& script) {
  std::string said;
  // sbatch's standard error is passed through, so its own reason for a refusal appears above the
  // Failure text.
  const std::optional<int> status = runCaptured({"sbatch", "--parsable", script.string()}, said, false);
  if (!status)
    throw Failure(std::string("cannot run sbatch: ") + std::strerror(errno) +
                  " (is Slurm's client installed? --dry-run prints the script)");
  if (*status != 0) throw Failure("sbatch refused the job (its message is above; --dry-run prints the script)");
  // The raw output is returned; jobIdIn picks the id out of it, after any warnings.
  return said;
}

}  // namespace

int runFarmSlurm(LoadedEffect& effect, const FarmOptions& farm, const RenderOptions& render,
                 const ControlOptions& controls, const std::vector<std::string>& given, const std::string& plugin) {
  if (!render.framesGiven) throw UsageError("farm slurm: --frames is required");
  if (farm.chunk < 1) throw UsageError("--chunk: must be at least 1 (got " + std::to_string(farm.chunk) + ")");
  if (farm.maxRunning < 0)
    throw UsageError("--max-running: must be 0 (no limit) or more (got " + std::to_string(farm.maxRunning) + ")");
  // Accepts letters, digits, '_', '-', '.' and whatever characters `more` adds (',' for partition
  // lists).
  const auto nameChars = [](const std::string& text, std::string_view more) {
    return std::all_of(text.begin(), text.end(), [&](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
             c == '.' || more.find(c) != std::string_view::npos;
    });
  };
  if (farm.jobName.empty() || !nameChars(farm.jobName, ""))
    throw UsageError("--job-name: \"" + visible(farm.jobName) + "\" may hold only letters, digits, '_', '-' and '.'");
  if (!farm.partition.empty() &&
      (!nameChars(farm.partition, ",") || farm.partition.front() == ',' || farm.partition.back() == ','))
    throw UsageError("--partition: \"" + visible(farm.partition) +
                     "\" is not a partition name (letters, digits, '_', '-' and '.', names joined by ',')");

  // Every path a task uses is absolute: a node runs it wherever Slurm puts it.
  const std::string workFolder = absoluteFolder(fs::current_path()).string();
  // The working folder and every given argument end up inside the script, so each is refused if it
  // holds a control character.
  checkScriptValue("the current folder", workFolder);
  for (const std::string& a : given) checkScriptValue("farm slurm", a);
  const fs::path outputPath = fs::path(workFolder) / render.output;
  const NamePattern output(outputPath.lexically_normal().string());
  // What every task would refuse is refused here, once: the frames and the
  // render's options as render checks them, the output's format and folder,
  // the controls' values, the preset and every frame's images.
  const Sequence sequence = checkSequence(render, render.frames, output.text());
  const std::vector<int32_t>& frames = sequence.frames;
  const AppliedControls applied = applyControls(effect, controls, render.layer, sequence.timeStep);
  // Joining with workFolder leaves an absolute -i or layer path as given, since a path joined with
  // an absolute one is that absolute path.
  if (!render.input.empty()) checkInputs("-i", (fs::path(workFolder) / render.input).string(), frames);
  if (!applied.layerFile.empty()) checkInputs("the layer", (fs::path(workFolder) / applied.layerFile).string(), frames);

  SlurmJob job;
  std::error_code ec;
  // The tasks run this same executable by its resolved path; if /proc/self/exe cannot be read, the
  // nodes look up "quiltora" on their PATH.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  job.command = ec ? "quiltora" : self.string();
  checkScriptValue("the quiltora command", job.command);
  if (!plugin.empty()) job.leading = {"--plugin", (fs::path(workFolder) / plugin).lexically_normal().string()};
  // --frames is removed because each task gets its chunk's list, and quiet or progress options are
  // dropped so every task writes its per-frame log lines.
  for (const std::string& a : withAbsolutePaths(withoutFrames(given), workFolder))
    if (a != "-q" && a != "--quiet" && a != "--progress") job.renderArgs.push_back(a);  // the log is the point
  job.frames = frames;
  job.output = output.text();
  job.chunk = farm.chunk;
  job.maxRunning = farm.maxRunning;
  job.cpus = render.jobs;
  job.jobName = farm.jobName;
  job.partition = farm.partition;
  job.workFolder = workFolder;
  // The logs and the script go beside the frames' folder, not among the frames.
  const fs::path framesFolder = fs::path(output.name(frames.front())).parent_path();
  const bool defaultLogs = farm.logFolder.empty();
  const fs::path logFolder =
      defaultLogs ? (framesFolder.has_filename() ? framesFolder.parent_path() / (framesFolder.filename().string() + ".farm")
                                                 : framesFolder / "quiltora.farm")
                  : absoluteFolder(farm.logFolder);
  checkScriptValue("--log-folder", logFolder.string());
  if (logFolder.string().find('\\') != std::string::npos)
    throw UsageError("--log-folder: \"" + logFolder.string() +
                     "\" holds a backslash, with which Slurm would not number the tasks' logs; give another folder");
  std::error_code ec2;
  // A given log folder must already exist; the default one is only created later, and only when
  // submitting.
  if (!defaultLogs && !fs::is_directory(logFolder, ec2)) throw Failure("--log-folder: no folder " + logFolder.string());
  job.logFolder = logFolder.string();
  // Rounds up: 48 frames in chunks of 6 make 8 tasks, 50 frames make 9.
  const size_t tasks = (frames.size() + static_cast<size_t>(farm.chunk) - 1) / static_cast<size_t>(farm.chunk);
  checkCluster(farm.partition, frames.size(), farm.chunk, tasks);
  const std::string script = slurmScript(job);

  // A dry run writes nothing to disk, creates no folder and contacts sbatch for nothing; only the
  // cluster queries above have run.
  if (farm.dryRun) {
    std::cout << script << std::flush;
    if (!std::cout) throw Failure("cannot write to the standard output");
    return 0;
  }
  if (defaultLogs && !fs::is_directory(logFolder, ec) && !fs::create_directory(logFolder, ec))
    throw Failure("cannot make the log folder " + logFolder.string() + ": " + ec.message() + " (--log-folder names another)");
  if (!fs::is_directory(logFolder, ec)) throw Failure("--log-folder: no folder " + logFolder.string());
  // Writing files needs both write and search permission on the folder.
  if (::access(logFolder.c_str(), W_OK | X_OK) != 0)
    throw Failure("cannot write the logs in " + logFolder.string() + ": " + std::strerror(errno) +
                  " (--log-folder names another)");
  // The script stays beside the logs under the job's id, as a record of what ran.
  const fs::path pending = logFolder / ("." + farm.jobName + "-submit-" + std::to_string(::getpid()) + ".sh");
  // Whole or not at all: sbatch never reads a script cut short.
  writeWhole(pending, script);
  std::string said;
  try {
    said = submit(pending);
  } catch (...) {
    fs::remove(pending, ec);
    throw;
  }
  const std::string id = jobIdIn(said);
  if (id.empty()) {
    // sbatch took the job: it may well be queued, so its script stays.
    const fs::path kept = logFolder / (farm.jobName + "-unknown-" + std::to_string(::getpid()) + ".sh");
    // If the rename fails, the message points at the pending name instead.
    fs::rename(pending, kept, ec);
    std::string first = said.substr(0, said.find('\n'));
    throw Failure("sbatch accepted the job but said no job id (\"" + visible(first) + "\"): it may be queued, so "
                  "look at squeue before submitting again; the script is kept as " + (ec ? pending : kept).string());
  }
  const fs::path kept = logFolder / (farm.jobName + "-" + id + ".sh");
  // The job is already queued here, so a failed rename is only a warning and the run still
  // succeeds.
  fs::rename(pending, kept, ec);
  if (ec) std::cerr << "quiltora: warning: the script stays as " << pending.string() << ": " << ec.message() << "\n";
  std::cerr << "quiltora: submitted job " << id << ": " << tasks << (tasks == 1 ? " task" : " tasks") << ", logs "
            << (logFolder / (farm.jobName + "-" + id + "-TASK.log")).string() << "; quiltora farm status " << id
            << " --log-folder " << shellWord(logFolder.string()) << " says how it went\n";
  // The id alone goes to standard output so a calling script can capture it; the summary went to
  // standard error.
  std::cout << id << std::endl;
  return 0;
}

}  // namespace quiltora::cli
