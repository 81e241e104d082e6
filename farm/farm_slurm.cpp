// The Slurm batch script of quiltora farm slurm: chunks, quoting, the text.
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string_view>

#include "farm/farm.h"
#include "values/frame_range.h"

namespace quiltora::cli {

// Cuts the frames, in their given order, into consecutive pieces of n frames each and formats each
// piece as a frame list. An n below 1 counts as 1, and an empty list gives no pieces. For example,
// 5 frames with n 2 give three pieces of 2, 2 and 1 frames, the same split the script's array
// tasks use.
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
      // Skipping the value as well keeps "--frames 1-10" from leaving "1-10" behind; a trailing
      // "--frames" with no value just ends the loop.
      ++i;  // and its value
      continue;
    }
    // The "--frames=VALUE" form is a single word, so only that word is dropped.
    if (args[i].rfind("--frames=", 0) == 0) continue;
    kept.push_back(args[i]);
  }
  return kept;
}

// Walks the frames greedily: each run takes its step from its first two frames and grows while the
// next difference matches. So 1,2,5,8 gives (1, step 1, count 2) then (5, step 3, count 2), and a
// lone last frame gets step 0 and count 1. Differences are taken in 64 bits so two far-apart
// 32-bit frames cannot overflow.
std::vector<FrameRun> frameRuns(const std::vector<int32_t>& frames) {
  std::vector<FrameRun> runs;
  size_t i = 0;
  while (i < frames.size()) {
    FrameRun run{frames[i], 0, 1};
    if (i + 1 < frames.size()) {
      run.step = int64_t{frames[i + 1]} - frames[i];
      run.count = 2;
      while (i + static_cast<size_t>(run.count) < frames.size() &&
             int64_t{frames[i + static_cast<size_t>(run.count)]} - frames[i + static_cast<size_t>(run.count) - 1] ==
                 run.step)
        ++run.count;
    }
    runs.push_back(run);
    // Every run holds at least one frame, so the loop always advances.
    i += static_cast<size_t>(run.count);
  }
  return runs;
}

// Returns a word that plainWord accepts unchanged; any other word is wrapped in double quotes, so
// a"b becomes "a\"b" with the quotes around it.
std::string sbatchWord(const std::string& value) {
  if (plainWord(value)) return value;
  // sbatch ends a word at a space even behind a backslash, so the word is
  // quoted; inside the quotes a backslash keeps a quote or a backslash as it is.
  std::string text = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  return text + "\"";
}

// Returns why a value cannot go into the script, or nothing when it can. A line break is reported
// before other control characters, and bytes above 0x7F are not flagged.
std::optional<std::string> scriptValueProblem(const std::string& value) {
  for (const char c : value) {
    if (c == '\n' || c == '\r') return std::string("it holds a line break");
    if ((c >= 0 && c < 0x20) || c == 0x7F) return std::string("it holds a control character");
  }
  return std::nullopt;
}

// Returns the smallest chunk that keeps the task count within maxArraySize, by ceiling division.
// For example, 10001 frames with a limit of 1000 give a chunk of 11, and 10001 frames in chunks of
// 11 make 910 tasks. A limit below 1 gives 0, as do zero frames.
int chunkThatFits(size_t frames, int64_t maxArraySize) {
  if (maxArraySize < 1) return 0;
  const auto n = static_cast<int64_t>(frames);
  return static_cast<int>((n + maxArraySize - 1) / maxArraySize);
}

// Finds the job id in what sbatch printed, looking from the last line back so that warnings before
// it are passed over. Lines are first trimmed of spaces, tabs and carriage returns. It returns an
// empty string when neither form below is found.
std::string jobIdIn(const std::string& said) {
  std::vector<std::string> lines;
  std::istringstream in(said);
  for (std::string line; std::getline(in, line);) {
    const size_t first = line.find_first_not_of(" \t\r");
    const size_t last = line.find_last_not_of(" \t\r");
    lines.push_back(first == std::string::npos ? "" : line.substr(first, last - first + 1));
  }
  const auto digits = [](const std::string& t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // --parsable: "ID" or "ID;CLUSTER" on a line of its own, after any warnings.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (const std::string id = it->substr(0, it->find(';')); digits(id)) return id;
  // Without it: "Submitted batch job ID", however the line is dressed.
  constexpr std::string_view SUBMITTED = "Submitted batch job ";
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (const size_t at = it->find(SUBMITTED); at != std::string::npos) {
      const std::string rest = it->substr(at + SUBMITTED.size());
      // Only the digits right after the phrase count, so "Submitted batch job 678 on cluster x"
      // gives 678.
      const std::string id = rest.substr(0, rest.find_first_not_of("0123456789"));
      if (digits(id)) return id;
    }
  return "";
}

namespace {

// The runs as a frame list render reads: "1-10000", "5000-1", "1-99x7,4".
std::string runsText(const std::vector<FrameRun>& runs) {
  std::string text;
  for (const FrameRun& r : runs) {
    if (!text.empty()) text += ',';
    // Computed in 64 bits: the last frame of first 1, step 7, count 14 is 1 + 13 x 7 = 92, written
    // "1-92x7".
    const int64_t last = r.first + (r.count - 1) * r.step;
    // Only the size of the step is written; a falling run shows its direction by its first frame
    // being above its last.
    const int64_t step = r.step < 0 ? -r.step : r.step;
    text += std::to_string(r.first);
    if (r.count > 1) text.append("-").append(std::to_string(last));
    if (r.count > 1 && step != 1) text.append("x").append(std::to_string(step));
  }
  return text;
}

// The log pattern on the #SBATCH --output line: Slurm reads %A, %a and the
// like in the name, so a literal % of the folder is doubled.
std::string logPattern(const std::string& folder, const std::string& name) {
  std::string text;
  for (const char c : folder) {
    text += c;
    if (c == '%') text += '%';
  }
  // The name is not doubled, so its %A and %a stay Slurm's job and task numbers.
  return sbatchWord(text + "/" + name);
}

}  // namespace

std::string slurmScript(const SlurmJob& job) {
  std::ostringstream s;
  const size_t count = job.frames.size();
  const int chunk = std::max(job.chunk, 1);
  // A ceiling division: 25 frames in chunks of 10 make 3 tasks, array 0-2, with the last task
  // holding 5 frames.
  const size_t tasks = (count + static_cast<size_t>(chunk) - 1) / static_cast<size_t>(chunk);
  // Slurm reads directives only before the first command; every value on
  // them is escaped as sbatch reads it.
  s << "#!/bin/bash\n"
    << "#SBATCH --job-name=" << sbatchWord(job.jobName) << "\n"
    << "#SBATCH --array=0-" << (tasks - 1);
  // The %N suffix of --array caps how many array tasks run at once.
  if (job.maxRunning > 0) s << "%" << job.maxRunning;
  s << "\n"
    << "#SBATCH --ntasks=1\n"
    << "#SBATCH --cpus-per-task=" << job.cpus << "\n"
    << "#SBATCH --output=" << logPattern(job.logFolder, job.jobName + "-%A-%a.log") << "\n"
    << "#SBATCH --open-mode=append\n"
    << "#SBATCH --requeue\n";
  if (!job.partition.empty()) s << "#SBATCH --partition=" << sbatchWord(job.partition) << "\n";
  // The three "# farm status:" lines below are the only part farm status parses, so their keys and
  // the frame list format must stay as they are.
  s << "# Written by quiltora farm slurm: " << count << (count == 1 ? " frame" : " frames") << " in " << tasks
    << (tasks == 1 ? " task" : " tasks") << " of at most " << chunk << (chunk == 1 ? " frame" : " frames");
  if (job.maxRunning > 0) s << ", at most " << job.maxRunning << " running at once";
  s << ".\n"
    << "# Each array task runs the ordinary render command on its own frames and\n"
    << "# leaves a frame whose output exists as it is, so a requeued or retried task\n"
    << "# renders only the frames still missing. A frame that fails does not stop\n"
    << "# the others. Its log, one per task, has a line per frame (\"quiltora: wrote\n"
    << "# frame 12: ...\", skipped, failed with the reason) and its errors, and it\n"
    << "# ends with status 0 only when every one of its frames is written.\n"
    << "# quiltora farm status reads these lines:\n"
    << "# farm status: output=" << job.output << "\n"
    << "# farm status: frames=" << runsText(frameRuns(job.frames)) << "\n"
    << "# farm status: chunk=" << chunk << "\n"
    << "\n"
    << "task=${SLURM_ARRAY_TASK_ID:?submit this script with sbatch}\n";
  // Up to LISTED_TASKS tasks, a case statement names each task's frames outright. Beyond that the
  // script computes them, so its size does not grow with the task count.
  if (tasks <= LISTED_TASKS) {
    s << "# The frames of each array task.\n"
      << "case \"$task\" in\n";
    const std::vector<std::string> chunks = chunkFrames(job.frames, chunk);
    for (size_t i = 0; i < chunks.size(); ++i) s << "  " << i << ") frames=" << chunks[i] << " ;;\n";
    s << "  *) echo \"quiltora farm: no frames for array task $task\"; exit 2 ;;\n"
      << "esac\n";
  } else {
    // Too many tasks to list: the task's frames are cut from the runs of
    // frames (first, step, count) in order, chunk frames from task x chunk on.
    std::string firsts, steps, counts;
    // Appended word by word (GCC 12 warns of an overlap that cannot happen
    // in `"x" + std::to_string(...)` on 32-bit targets).
    const auto word = [](std::string& list, int64_t value) {
      if (!list.empty()) list.push_back(' ');
      list.append(std::to_string(value));
    };
    // Three parallel bash arrays, one entry per run, hold what the loop below walks.
    for (const FrameRun& r : frameRuns(job.frames)) {
      word(firsts, r.first);
      word(steps, r.step);
      word(counts, r.count);
    }
    // The bash loop keeps at, the index of a run's first frame in the whole list, and takes the
    // part of each run that overlaps [lo, hi). With counts 100 and 50, chunk 60 and task 1, lo is
    // 60 and hi is 120, so frames 60 to 99 of the first run and 0 to 19 of the second are taken.
    s << "# The frames, as runs of a steady step, cut into chunks of " << chunk << ".\n"
      << "firsts=(" << firsts << ")\n"
      << "steps=(" << steps << ")\n"
      << "counts=(" << counts << ")\n"
      << "case \"$task\" in ''|*[!0-9]*) echo \"quiltora farm: no frames for array task $task\"; exit 2 ;; esac\n"
      << "lo=$((task * " << chunk << ")) hi=$((task * " << chunk << " + " << chunk << ")) at=0 frames=\n"
      << "for i in \"${!counts[@]}\"; do\n"
      << "  n=${counts[i]}\n"
      << "  if ((at < hi && at + n > lo)); then\n"
      << "    a=$((lo > at ? lo - at : 0)) b=$(((hi < at + n ? hi - at : n) - 1))\n"
      << "    f=$((firsts[i] + a * steps[i])) l=$((firsts[i] + b * steps[i])) x=$((steps[i] < 0 ? -steps[i] : steps[i]))\n"
      << "    if ((a == b)); then part=$f; elif ((x == 1)); then part=$f-$l; else part=$f-${l}x$x; fi\n"
      << "    frames=${frames:+$frames,}$part\n"
      << "  fi\n"
      << "  at=$((at + n))\n"
      << "done\n"
      << "[ -n \"$frames\" ] || { echo \"quiltora farm: no frames for array task $task\"; exit 2; }\n";
  }
  // This line starts with "quiltora farm: task" and holds " of job ", which farm status reads as
  // the start of a run. The other "quiltora farm: task ..." lines below lack " of job " and are
  // read as how a run ended.
  s << "echo \"quiltora farm: task $task of job ${SLURM_ARRAY_JOB_ID:-?} on $(hostname -s): frames $frames\"\n"
    << "\n"
    << "# Every path below is absolute; the folder is where the command was given.\n"
    << "if ! cd -- " << shellWord(job.workFolder) << " 2>/dev/null; then\n"
    << "  printf 'quiltora farm: task %s failed on %s: cannot enter the folder %s (every node must see it under the "
       "same path)\\n' \"$task\" \"$(hostname -s)\" "
    << shellWord(job.workFolder) << "\n"
    << "  exit 1\n"
    << "fi\n"
    << "# The render's own messages go to the log; bash's word on how it ended\n"
    << "# (\"Killed\") is said once below instead.\n"
    << "{ " << shellWord(job.command);
  // Words given before the render subcommand, each quoted for the shell.
  for (const auto& a : job.leading) s << " " << shellWord(a);
  // --skip-existing leaves frames already on disk, so a requeued task redoes only missing ones,
  // and --frame-log writes the per-frame lines that farm status counts.
  s << " render --frames \"$frames\" --skip-existing --keep-going --frame-log";
  for (const auto& a : job.renderArgs) s << " " << shellWord(a);
  // fd 3 is opened on the log before stderr goes to /dev/null. The render therefore writes its
  // errors to the log through fd 3, while bash's own report on the group goes nowhere; the render
  // itself runs with fd 3 closed.
  s << " 2>&3 3>&-; } 3>&2 2>/dev/null\n"
    << "status=$?\n"
    << "# A render killed outright cannot say so itself.\n"
    << "if [ \"$status\" -gt 128 ]; then\n"
    << "  echo \"quiltora farm: task $task: quiltora ended by signal $(kill -l \"$status\" 2>/dev/null || echo "
       "$((status - 128))) on $(hostname -s)\"\n"
    << "elif [ \"$status\" -eq 126 ] || [ \"$status\" -eq 127 ]; then\n"
    << "  printf 'quiltora farm: task %s failed on %s: cannot run %s there (status %s)\\n' \"$task\" \"$(hostname -s)\" "
    << shellWord(job.command) << " \"$status\"\n"
    << "fi\n"
    << "exit \"$status\"\n";
  return s.str();
}

// Makes the path values of -o, -i, --output, --input, --layer and --preset absolute against
// folder, in the forms "-o FILE", "-oFILE", "--output FILE" and "--output=FILE". Absolute and
// empty paths are kept as they are. With folder /work, "-oout/f.png" becomes "-o/work/out/f.png".
// A flag that is the last word has no value and is passed on unchanged.
std::vector<std::string> withAbsolutePaths(const std::vector<std::string>& args, const std::string& folder) {
  const std::vector<std::string> longNames{"--output", "--input", "--layer", "--preset"};
  const auto absolute = [&](const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    // A slash is added only when folder is non-empty and does not already end in one, so an empty
    // folder leaves the path unchanged.
    return folder + (folder.empty() || folder.back() == '/' ? "" : "/") + path;
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // "-o" or "-i" as the first two characters; anything after them is taken as a value glued on.
    const bool shortPath = a.size() >= 2 && a[0] == '-' && (a[1] == 'o' || a[1] == 'i') && a.rfind("--", 0) != 0;
    const bool longPath = std::find(longNames.begin(), longNames.end(), a) != longNames.end();
    if ((longPath || (shortPath && a.size() == 2)) && i + 1 < args.size()) {
      out.push_back(a);
      out.push_back(absolute(args[++i]));
      continue;
    }
    if (shortPath && a.size() > 2) {  // -oFILE
      out.push_back(a.substr(0, 2) + absolute(a.substr(2)));
      continue;
    }
    const size_t eq = a.find('=');
    // The "--name=value" form is matched only by the text before the first '='.
    if (a.rfind("--", 0) == 0 && eq != std::string::npos &&
        std::find(longNames.begin(), longNames.end(), a.substr(0, eq)) != longNames.end()) {
      out.push_back(a.substr(0, eq + 1) + absolute(a.substr(eq + 1)));
      continue;
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace quiltora::cli
