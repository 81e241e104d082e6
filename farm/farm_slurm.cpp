// The Slurm batch script of quiltora farm slurm: chunks, quoting, the text.
#include <algorithm>
#include <sstream>

#include "farm/farm.h"
#include "values/frame_range.h"

namespace quiltora::cli {

std::vector<std::string> chunkFrames(const std::vector<int32_t>& frames, int n) {
  std::vector<std::string> chunks;
  const size_t size = static_cast<size_t>(std::max(n, 1));
  for (size_t i = 0; i < frames.size(); i += size) {
    const auto begin = frames.begin() + static_cast<std::ptrdiff_t>(i);
    const auto end = frames.begin() + static_cast<std::ptrdiff_t>(std::min(frames.size(), i + size));
    chunks.push_back(formatFrameList(std::vector<int32_t>(begin, end)));
  }
  return chunks;
}


std::vector<std::string> withoutFrames(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--frames") {
      ++i;  // and its value
      continue;
    }
    if (args[i].rfind("--frames=", 0) == 0) continue;
    kept.push_back(args[i]);
  }
  return kept;
}

namespace {

// A file name on an #SBATCH line: Slurm reads %A, %a and the like in it, so
// a literal % of the folder is doubled (the name's own patterns are kept);
// one with spaces is quoted.
std::string sbatchPath(const std::string& folder, const std::string& name = "") {
  std::string text;
  for (const char c : folder) {
    text += c;
    if (c == '%' && !name.empty()) text += '%';
  }
  if (!name.empty()) text += "/" + name;
  return text.find_first_of(" \t") == std::string::npos ? text : "\"" + text + "\"";
}

}  // namespace

std::string slurmScript(const SlurmJob& job) {
  std::ostringstream s;
  const size_t tasks = job.chunks.size();
  s << "#!/bin/bash\n"
    << "# Written by quiltora farm slurm: frames " << job.frames << " (" << job.frameCount << ") in " << tasks
    << (tasks == 1 ? " task" : " tasks") << " of at most " << job.chunk << (job.chunk == 1 ? " frame" : " frames");
  if (job.maxRunning > 0) s << ", at most " << job.maxRunning << " running at once";
  s << ".\n"
    << "# Each array task runs the ordinary render command on its own frames and\n"
    << "# leaves a frame whose output exists as it is, so a requeued or retried task\n"
    << "# renders only the frames still missing. Its log, one per task, says which\n"
    << "# frames it wrote, skipped and failed (\"quiltora: wrote frame 12: ...\"),\n"
    << "# and it ends with status 0 only when every one of its frames is written.\n"
    << "#SBATCH --job-name=" << job.jobName << "\n"
    << "#SBATCH --array=0-" << (tasks - 1);
  if (job.maxRunning > 0) s << "%" << job.maxRunning;
  s << "\n"
    << "#SBATCH --ntasks=1\n"
    << "#SBATCH --cpus-per-task=" << job.cpus << "\n"
    << "#SBATCH --chdir=" << sbatchPath(job.workFolder) << "\n"
    << "#SBATCH --output=" << sbatchPath(job.logFolder, job.jobName + "-%A-%a.log") << "\n"
    << "#SBATCH --open-mode=append\n"
    << "#SBATCH --requeue\n";
  if (!job.partition.empty()) s << "#SBATCH --partition=" << job.partition << "\n";
  s << "\n"
    << "# The frames of each array task.\n"
    << "case \"${SLURM_ARRAY_TASK_ID:?submit this script with sbatch}\" in\n";
  for (size_t i = 0; i < tasks; ++i) s << "  " << i << ") frames=" << job.chunks[i] << " ;;\n";
  s << "  *) echo \"quiltora farm: no frames for array task $SLURM_ARRAY_TASK_ID\" >&2; exit 2 ;;\n"
    << "esac\n"
    << "echo \"quiltora farm: task $SLURM_ARRAY_TASK_ID of job ${SLURM_ARRAY_JOB_ID:-?} on $(hostname -s): frames $frames\"\n"
    << "\n"
    << "exec " << shellWord(job.command);
  for (const auto& a : job.leading) s << " " << shellWord(a);
  s << " render --frames \"$frames\" --skip-existing --progress";
  for (const auto& a : job.renderArgs) s << " " << shellWord(a);
  s << "\n";
  return s.str();
}

}  // namespace quiltora::cli
