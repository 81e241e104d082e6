// quiltora farm status: what became of a farm job's frames, from the script
// farm slurm kept, its tasks' logs and the output folder.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "values/errors.h"
#include "farm/farm.h"
#include "values/frame_range.h"
#include "values/name_pattern.h"
#include "images/partial_file.h"

namespace quiltora::cli {

namespace fs = std::filesystem;

namespace {

// True only for a non-empty string of ASCII digits, the test that tells a job id from a script
// path.
bool allDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The script of job `id` in the folder: NAME-ID.sh.
fs::path findScript(const std::string& id, const fs::path& folder) {
  // Collects every non-hidden file whose name ends in "-ID.sh" with something before it. An
  // unreadable folder or no match throws, and several matches give the first in sorted order.
  std::error_code ec;
  const std::string tail = "-" + id + ".sh";
  std::vector<fs::path> found;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0 && name[0] != '.')
      found.push_back(it->path());
  }
  if (ec) throw Failure("cannot read the folder " + folder.string() + ": " + ec.message());
  if (found.empty())
    throw Failure("no script of job " + id + " (NAME-" + id + ".sh) in " + folder.string() +
                  " (--log-folder names the folder farm slurm put it in)");
  std::sort(found.begin(), found.end());
  return found.front();
}

// One frame's last reported result in a task's log; why holds the failure reason only for FAILED.
struct Outcome {
  enum Kind { NONE, WROTE, SKIPPED, FAILED } kind = NONE;
  std::string why;
};

// What one task's log says: the last outcome of each frame, whether this job
// ever wrote it, and why the task's last run ended early, if it did.
struct TaskLog {
  bool exists = false;
  std::map<int32_t, Outcome> last;     // over every run
  // Cleared at each run's start line, so it names only frames the latest run reported.
  std::map<int32_t, bool> seenInLastRun;
  // Set for a frame any run wrote and never cleared, which tells a frame this job wrote from one
  // that was there before.
  std::map<int32_t, bool> wrote;
  std::string lastRunEnd;  // a killed render, a folder missing on the node, Slurm's cancel
  // The last "quiltora: error:" message of the latest run.
  std::string lastRunError;
};

// "quiltora: wrote frame 12: ..." -> 12 and the rest after ": ".
bool frameLine(const std::string& line, const std::string& what, int32_t& frame, std::string& rest) {
  // Takes a line of the form "quiltora: WHAT frame N: REST". The number must be the whole text
  // between "frame " and ": ", so "12a" or an empty number fails, and std::stol's exceptions are
  // caught as no match.
  const std::string prefix = "quiltora: " + what + " frame ";
  if (line.rfind(prefix, 0) != 0) return false;
  const size_t colon = line.find(": ", prefix.size());
  if (colon == std::string::npos) return false;
  try {
    size_t used = 0;
    const std::string number = line.substr(prefix.size(), colon - prefix.size());
    frame = static_cast<int32_t>(std::stol(number, &used));
    if (used != number.size()) return false;
  } catch (const std::exception&) {
    return false;
  }
  rest = line.substr(colon + 2);
  return true;
}

TaskLog readTaskLog(const fs::path& path) {
  TaskLog log;
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable log leaves exists false, meaning the task has not started.
  if (!in) return log;
  log.exists = true;
  for (std::string line; std::getline(in, line);) {
    // Strips a carriage return left by CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    int32_t frame = 0;
    std::string rest;
    // The start line the script echoes before each render; every requeue or retry appends a new
    // run to the same log.
    if (line.rfind("quiltora farm: task ", 0) == 0 && line.find(" of job ") != std::string::npos) {
      // A run starts (the first, or a requeued or retried one).
      log.seenInLastRun.clear();
      log.lastRunEnd.clear();
      log.lastRunError.clear();
    } else if (line.rfind("quiltora farm: task ", 0) == 0) {
      // The script's other task lines (a folder not entered, a signal, a command not run) keep
      // what follows "quiltora farm: " as how the run ended.
      log.lastRunEnd = line.substr(std::string("quiltora farm: ").size());
    } else if (frameLine(line, "wrote", frame, rest)) {
      log.last[frame] = {Outcome::WROTE, ""};
      log.wrote[frame] = true;
      log.seenInLastRun[frame] = true;
    } else if (frameLine(line, "skipped", frame, rest)) {
      log.last[frame] = {Outcome::SKIPPED, ""};
      log.seenInLastRun[frame] = true;
    } else if (frameLine(line, "failed", frame, rest)) {
      log.last[frame] = {Outcome::FAILED, rest};
      log.seenInLastRun[frame] = true;
    } else if (line.rfind("slurmstepd: error: ", 0) == 0 && line.find("***") != std::string::npos) {
      log.lastRunEnd = "Slurm: " + line.substr(std::string("slurmstepd: error: ").size());
    } else if (line.rfind("quiltora: error: ", 0) == 0) {
      const std::string why = line.substr(std::string("quiltora: error: ").size());
      // The render's closing count of failed frames repeats their own lines.
      if (why.empty() || why[0] < '0' || why[0] > '9') log.lastRunError = why;
    }
  }
  return log;
}

}  // namespace

// Resolves the script from either a job id, searched in --log-folder or the current folder, or a
// path, and takes NAME and JOBID from its file name. It reads the frames, output pattern and chunk
// from the script's "# farm status:" lines. It then sorts every frame into written, skipped,
// failed or missing using the output files and the task logs, and returns 0 only when nothing
// failed or is missing.
int runFarmStatus(const FarmStatusOptions& options) {
  const fs::path script = allDigits(options.job)
                              ? findScript(options.job, options.logFolder.empty() ? fs::path(".") : fs::path(options.logFolder))
                              : fs::path(options.job);
  const std::string fileName = script.filename().string();
  // The last '-' and the last ".sh" split "shot-a-4821.sh" into name "shot-a" and id "4821"; the
  // part between them must be digits.
  const size_t dash = fileName.rfind('-');
  const size_t dot = fileName.rfind(".sh");
  if (dash == std::string::npos || dot == std::string::npos || dot <= dash + 1 ||
      !allDigits(fileName.substr(dash + 1, dot - dash - 1)))
    throw UsageError("farm status: " + script.string() + " is not a script farm slurm kept (NAME-JOBID.sh)");
  const std::string name = fileName.substr(0, dash), id = fileName.substr(dash + 1, dot - dash - 1);

  std::ifstream in(script, std::ios::binary);
  if (!in) throw Failure("cannot read " + script.string());
  std::string outputText, framesText;
  int chunk = 0;
  // Lines without the "# farm status: " mark are ignored, and a key given twice keeps its last
  // value.
  for (std::string line; std::getline(in, line);) {
    const std::string mark = "# farm status: ";
    if (line.rfind(mark, 0) != 0) continue;
    const std::string entry = line.substr(mark.size());
    if (entry.rfind("output=", 0) == 0) outputText = entry.substr(7);
    else if (entry.rfind("frames=", 0) == 0) framesText = entry.substr(7);
    else if (entry.rfind("chunk=", 0) == 0) chunk = std::atoi(entry.substr(6).c_str());
  }
  // A chunk that is missing or not a positive number fails here too, which keeps the task count
  // below from dividing by zero.
  if (outputText.empty() || framesText.empty() || chunk < 1)
    throw Failure(script.string() + " names no frames and output (it was not written by this farm slurm)");
  const NamePattern output(outputText);
  const std::vector<int32_t> frames = parseFrameList(framesText);
  // The same ceiling division as the script, so task t covers frames t x chunk up to (t + 1) x
  // chunk in list order.
  const size_t tasks = (frames.size() + static_cast<size_t>(chunk) - 1) / static_cast<size_t>(chunk);
  const fs::path folder = script.parent_path().empty() ? fs::path(".") : script.parent_path();

  std::vector<int32_t> written, skipped, missing;
  std::vector<std::pair<int32_t, std::string>> failed;
  size_t tasksLogged = 0;
  for (size_t t = 0; t < tasks; ++t) {
    // Logs are looked for beside the script, named as its --output line names them.
    const TaskLog log = readTaskLog(folder / (name + "-" + id + "-" + std::to_string(t) + ".log"));
    tasksLogged += log.exists;
    const std::string task = " (task " + std::to_string(t) + ")";
    const size_t end = std::min(frames.size(), (t + 1) * static_cast<size_t>(chunk));
    for (size_t i = t * static_cast<size_t>(chunk); i < end; ++i) {
      const int32_t frame = frames[i];
      std::error_code ec;
      // A frame whose output file exists counts as written if any run of this task wrote it, and
      // otherwise as skipped, there before.
      if (fs::exists(output.name(frame), ec)) {
        (log.wrote.count(frame) ? written : skipped).push_back(frame);
        continue;
      }
      // Otherwise the first matching case wins: a failed line; then, for a frame the latest run
      // never reached, how that run ended or its last error; then a write whose file is gone;
      // otherwise the frame is missing, for example because its task has not started.
      const auto outcome = log.last.find(frame);
      if (outcome != log.last.end() && outcome->second.kind == Outcome::FAILED) {
        failed.emplace_back(frame, outcome->second.why + task);
      } else if (log.exists && !log.seenInLastRun.count(frame) && !log.lastRunEnd.empty()) {
        failed.emplace_back(frame, log.lastRunEnd);
      } else if (log.exists && !log.seenInLastRun.count(frame) && !log.lastRunError.empty()) {
        failed.emplace_back(frame, log.lastRunError + task);
      } else if (outcome != log.last.end() && outcome->second.kind == Outcome::WROTE) {
        failed.emplace_back(frame, "written, but its file is gone" + task);
      } else {
        missing.push_back(frame);
      }
    }
  }

  // Counts the files in the folder of the first frame's output that isPartialName accepts; an
  // unreadable folder just stops the count.
  size_t partials = 0;
  std::error_code ec;
  const fs::path framesFolder = fs::path(output.name(frames.front())).parent_path();
  for (fs::directory_iterator it(framesFolder.empty() ? fs::path(".") : framesFolder, ec), end; !ec && it != end;
       it.increment(ec))
    partials += isPartialName(it->path().filename().string());

  std::cout << "job " << id << " (" << name << "): " << frames.size() << (frames.size() == 1 ? " frame" : " frames")
            << " in " << tasks << (tasks == 1 ? " task" : " tasks") << " of " << chunk << ", " << output.text()
            << "; " << tasksLogged << " of " << tasks << " tasks have started\n";
  std::cout << "written " << written.size() << ", skipped " << skipped.size() << " (there before), failed "
            << failed.size() << ", missing " << missing.size() << "\n";
  for (const auto& [frame, why] : failed) std::cout << "failed frame " << frame << ": " << why << "\n";
  if (!missing.empty()) std::cout << "missing frames " << formatFrameList(missing) << " (not rendered yet)\n";
  if (partials > 0)
    std::cout << partials << (partials == 1 ? " partial file" : " partial files")
              << " of killed renders beside the frames (the next render of their frames removes them)\n";
  std::cout.flush();
  if (!std::cout) throw Failure("cannot write to the standard output");
  // Exits 0 only when every frame was written or skipped.
  return failed.empty() && missing.empty() ? 0 : EXIT_FAILED;
}

}  // namespace quiltora::cli
