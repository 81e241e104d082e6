#!/usr/bin/env bash
# The package and the farm, end to end, as root on a Debian machine:
#  - builds the Debian package (CPack), checks it with lintian (no error, no
#    warning) and installs it with apt-get; the installed quiltora renders the
#    default frame byte for byte as the build folder's does; cmake --install
#    into a prefix gives the same layout;
#  - starts a one-machine Slurm cluster from nothing: munged, slurmctld and
#    two node entries, slurmd -N n1 and -N n2 on ports of their own (state,
#    spools and logs in build/farm-test/);
#  - from a folder named Director's "cut" #2, renders a keyframed preset over
#    an input sequence, 48 frames at 480x270 in float with a shadow, through
#    `quiltora farm slurm` in chunks of 6, at most 2 running. Task 0's
#    quiltora is stopped (SIGSTOP) as soon as its log says it wrote a frame,
#    so it holds mid-chunk whatever the machine's speed: the test then kills
#    its node's slurmd and starts it again (the task lives on), SIGKILLs the
#    task's quiltora, reads `farm status` and requeues the task;
#  - checks every frame against a local `render --jobs 1`, that nothing else is
#    left beside the frames, that the logs and the script are beside the
#    frames' folder and every log line is a frame's or an error, that the
#    killed task's written frames were skipped on its rerun and no frame was
#    written twice, that every task completed and farm status says so;
#  - submits for real what once broke the script: folders and a partition
#    with line breaks (refused, nothing submitted), folders with quotes, '#',
#    '$(...)', backticks and '%' (rendered, logged where asked), an sbatch
#    that dresses its job id, a submit folder missing on the node (the task
#    fails at once with a line), a missing input, an unknown partition and an
#    array beyond MaxArraySize (refused); no PWNED file appears anywhere;
#  - stops the daemons however it ends (ports 6817 to 6819 free again) and
#    removes the package (purged, so nothing of it stays).
# With --measure it also times the sequence through Slurm at 1 and 2 tasks
# running and chunks of 1, 6, 10 and 24, beside local renders (not run in CI).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
measure=false
[ "${1:-}" = "--measure" ] && measure=true

say() { echo "test-farm: [${SECONDS} s] $*"; }
fail() { echo "test-farm: FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (it installs a package and starts daemons)"

timeout 1800 bash scripts/install-deps.sh farm
source scripts/werror.sh
timeout 600 cmake -S . -B build -G Ninja "$werror" >/dev/null
timeout 1800 cmake --build build --target quiltora quiltora_plugin quiltora_man
rm -rf build/package
(cd build && timeout 600 cpack >/dev/null)
debs=(build/package/quiltora_*.deb)
[ -f "${debs[0]}" ] || fail "CPack made no package"
if ! timeout 300 lintian --fail-on error,warning "${debs[0]}" >build/lintian.txt 2>&1; then
  grep -v 'running with root privileges' build/lintian.txt >&2
  fail "lintian finds fault with the package (above)"
fi
say "lintian: no error, no warning"

work=$root/build/farm-test
rm -rf "$work"
mkdir -p "$work"/{state,spool,log,bin,prefix}
conf=$work/slurm.conf
ports=(6817 6818 6819)
munged_pid="" ctld_pid="" installed=false
declare -A slurmd_pid=()

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Waits up to $1 seconds for the command after the description to succeed.
wait_for() {
  local end=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    [ $SECONDS -lt $end ] || fail "$what"
    sleep 0.2
  done
}

# Stops what this script started, by pid, and removes the package.
cleanup() {
  local status=$?
  set +e
  if [ -n "$ctld_pid" ] && kill -0 "$ctld_pid" 2>/dev/null; then
    SLURM_CONF=$conf timeout 20 scontrol shutdown >/dev/null 2>&1
  fi
  # The Slurm daemons end on the shutdown (or, failing that, a signal by
  # their pid); munged on a signal by its pid.
  stop() {  # pid seconds-to-wait-before-TERM
    for _ in $(seq $(($2 * 10))); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill "$1" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$1" 2>/dev/null
    wait "$1" 2>/dev/null
  }
  for pid in "${slurmd_pid[@]}" $ctld_pid; do stop "$pid" 20; done
  [ -n "$munged_pid" ] && stop "$munged_pid" 0
  if $installed; then
    DEBIAN_FRONTEND=noninteractive timeout 900 apt-get -o DPkg::Lock::Timeout=900 purge -y -qq quiltora >/dev/null
    [ -e /usr/bin/quiltora ] && { echo "test-farm: FAILED: the package left /usr/bin/quiltora" >&2; status=1; }
  fi
  for port in "${ports[@]}"; do
    port_open "$port" && { echo "test-farm: FAILED: port $port is still open" >&2; status=1; }
  done
  [ $status -eq 0 ] && say "passed" || say "failed (logs in $work/log)"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

for port in "${ports[@]}"; do port_open "$port" && fail "port $port is taken: is another Slurm running here?"; done

# The package, installed with its dependencies.
say "installing ${debs[0]}"
DEBIAN_FRONTEND=noninteractive timeout 900 apt-get -o DPkg::Lock::Timeout=900 install -y -qq "./${debs[0]}" >/dev/null
installed=true
timeout 30 /usr/bin/quiltora --version | tee "$work/version.txt"
grep -q "^quiltora [0-9]" "$work/version.txt" || fail "--version names no version"
grep -q "^module Quiltora .*, /usr/lib/quiltora/Quiltora.so$" "$work/version.txt" || fail "the installed module is not /usr/lib/quiltora/Quiltora.so"
zcat /usr/share/man/man1/quiltora.1.gz | grep -q '^\.TH QUILTORA 1' || fail "no compressed man page installed"
[ -f /usr/share/doc/quiltora/copyright ] || fail "no copyright file installed"
[ -f /usr/share/quiltora/presets/drift.json ] || fail "no presets installed"
(cd "$work" && timeout 120 env -u QUILTORA_PLUGIN /usr/bin/quiltora render -q -o installed.png &&
  timeout 120 "$root/build/bin/quiltora" render -q -o built.png)
cmp "$work/installed.png" "$work/built.png" || fail "the installed quiltora renders the default frame differently"
(cd "$work" && timeout 120 env -u QUILTORA_PLUGIN -u QUILTORA_IMAGES_TIFF_EXR /usr/bin/quiltora render -q --size 64x48 -o installed.tif) ||
  fail "the installed quiltora writes no TIFF (its module of TIFF and EXR, /usr/lib/quiltora/quiltora-images-tiff-exr.so)"
(cd "$work" && timeout 120 env -u QUILTORA_PLUGIN -u QUILTORA_IMAGES_MORE /usr/bin/quiltora render -q --size 64x48 -o installed.dpx) ||
  fail "the installed quiltora writes no DPX (its module of more image formats, /usr/lib/quiltora/quiltora-images-more.so)"
[ -f /usr/lib/quiltora/quiltora-preview.so ] || fail "the package installs no module for quiltora preview"
say "the installed quiltora renders the default frame as the build does"

# cmake --install into a prefix: the same layout, and the module found there.
timeout 120 cmake --install build --prefix "$work/prefix" >/dev/null
for f in bin/quiltora lib/quiltora/Quiltora.so lib/quiltora/Quiltora.pipl lib/quiltora/quiltora-images-more.so \
  lib/quiltora/quiltora-images-tiff-exr.so lib/quiltora/quiltora-preview.so \
  share/quiltora/presets/drift.json \
  share/man/man1/quiltora.1.gz share/doc/quiltora/copyright; do
  [ -f "$work/prefix/$f" ] || fail "cmake --install made no $f"
done
timeout 30 env -u QUILTORA_PLUGIN "$work/prefix/bin/quiltora" --version | grep -q "$work/prefix/lib/quiltora/Quiltora.so" ||
  fail "a quiltora installed by cmake --install does not find its module"
timeout 120 env -u QUILTORA_PLUGIN -u QUILTORA_IMAGES_TIFF_EXR "$work/prefix/bin/quiltora" render -q --size 64x48 -o "$work/prefix.tif" ||
  fail "a quiltora installed by cmake --install does not find its module of TIFF and EXR"
timeout 120 env -u QUILTORA_PLUGIN -u QUILTORA_IMAGES_MORE "$work/prefix/bin/quiltora" render -q --size 64x48 -o "$work/prefix.dpx" ||
  fail "a quiltora installed by cmake --install does not find its module of more image formats"

# A one-machine cluster with two node entries, one CPU each, on ports of their own.
host=$(hostname -s)
{
  echo "ClusterName=quiltora-test"
  echo "SlurmctldHost=$host(127.0.0.1)"
  echo "SlurmUser=root"
  echo "SlurmdUser=root"
  echo "SlurmctldPort=${ports[0]}"
  echo "AuthType=auth/munge"
  echo "CredType=cred/munge"
  echo "ProctrackType=proctrack/linuxproc"
  echo "TaskPlugin=task/none"
  echo "AccountingStorageType=accounting_storage/none"
  echo "JobAcctGatherType=jobacct_gather/none"
  echo "JobCompType=jobcomp/none"
  echo "MpiDefault=none"
  echo "SwitchType=switch/none"
  echo "SchedulerType=sched/backfill"
  echo "SelectType=select/cons_tres"
  echo "SelectTypeParameters=CR_CPU"
  echo "ReturnToService=2"
  echo "MaxArraySize=100"
  echo "StateSaveLocation=$work/state"
  echo "SlurmdSpoolDir=$work/spool/%n"
  echo "SlurmctldPidFile=$work/slurmctld.pid"
  echo "SlurmdPidFile=$work/slurmd-%n.pid"
  echo "SlurmctldLogFile=$work/log/slurmctld.log"
  echo "SlurmdLogFile=$work/log/slurmd-%n.log"
  echo "NodeName=n1 NodeHostname=$host NodeAddr=127.0.0.1 Port=${ports[1]} CPUs=1 State=UNKNOWN"
  echo "NodeName=n2 NodeHostname=$host NodeAddr=127.0.0.1 Port=${ports[2]} CPUs=1 State=UNKNOWN"
  echo "PartitionName=farm Nodes=n1,n2 Default=YES MaxTime=INFINITE State=UP"
} >"$conf"
export SLURM_CONF=$conf

start_slurmd() {  # node
  slurmd -D -N "$1" -f "$conf" >>"$work/log/slurmd-$1.out" 2>&1 &
  slurmd_pid[$1]=$!
}
nodes_idle() { [ "$(sinfo -h -N -o '%N %T' 2>/dev/null | sort | tr '\n' ' ')" = "n1 idle n2 idle " ]; }

cluster_start=$(date +%s.%N)
say "starting munged, slurmctld and slurmd for n1 and n2"
install -d -o munge -g munge -m 0755 /run/munge
[ -f /etc/munge/munge.key ] || timeout 30 setpriv --reuid=munge --regid=munge --init-groups mungekey --create
setpriv --reuid=munge --regid=munge --init-groups munged -F --log-file="$work/log/munged.log" >>"$work/log/munged.log" 2>&1 &
munged_pid=$!
timeout 20 bash -c 'until munge -n </dev/null | unmunge >/dev/null 2>&1; do sleep 0.2; done' || fail "munged did not start"
slurmctld -D -c -f "$conf" >"$work/log/slurmctld.out" 2>&1 &
ctld_pid=$!
start_slurmd n1
start_slurmd n2
wait_for 60 "the nodes did not become idle: $(sinfo -N 2>&1 | tail -2 | tr '\n' ' ')" nodes_idle
say "cluster up in $(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $cluster_start }") s: $(sinfo -h -N -o '%N %P %T %c' | tr '\n' ' ')"

# sbatch as the farm sees it, by way of a stand-in in a folder of this test
# that records each call: with DECORATE set it says more around the job id,
# with HOLD it holds the job.
real_sbatch=$(command -v sbatch)
{
  echo '#!/bin/bash'
  echo "echo \"\$*\" >>$(printf '%q' "$work/log/sbatch-calls")"
  echo "said=\$($(printf '%q' "$real_sbatch") \${HOLD:+--hold} \"\$@\") || exit \$?"
  echo 'if [ -n "${DECORATE:-}" ]; then'
  echo '  echo "sbatch: note: the farm is busy today (queue 12)"'
  echo '  echo "Submitted batch job ${said%%;*} on cluster quiltora-test"'
  echo 'else'
  echo '  echo "$said"'
  echo 'fi'
} >"$work/bin/sbatch"
chmod +x "$work/bin/sbatch"
export PATH=$work/bin:$PATH
sbatch_calls() { cat "$work/log/sbatch-calls" 2>/dev/null | wc -l; }
no_pwned() {
  local found
  found=$(find "$work" /tmp -maxdepth 4 -name PWNED 2>/dev/null | head -1)
  [ -z "$found" ] || fail "a value ran as shell: $found"
}
job_done() { [ -z "$(squeue -h -j "$1" 2>/dev/null)" ]; }

# The sequence, from a folder whose name sbatch and bash would both misread:
# an input sequence, a keyframed preset, frames in float with a blurred shadow.
shot="$work/Director's \"cut\" #2"
mkdir -p "$shot"/{in,local,out}
cd "$shot"
local_quiltora=$root/build/bin/quiltora
timeout 300 "$local_quiltora" render -q -o in/in.#.png --frames 1-48 --size 480x270 --shape polygon --edges 5 \
  --tile-size 40 --preset "$root/presets/drift.json"
# Task 0 is stopped once its log says it wrote a frame, which the test sees
# within a poll of 20 ms: its frames must each take well longer than that on
# any machine, or the whole chunk is written before the stop lands (a light
# look's six frames took 0.13 s in all once PNG was written quickly). So the
# sequence is the heavier look (a wide blur, small tiles, about 0.4 s a frame
# here), which --measure also times for the figures in the README.
measured=(-i in/in.#.png --preset /usr/share/quiltora/presets/drift.json --depth 32 --dropshadow-on
  --dropshadow-blur 50 --dropshadow-distance 8 --tile-size 12)
render=("${measured[@]}")
timeout 900 "$local_quiltora" render -q -o local/f.#.png --frames 1-48 --jobs 1 "${render[@]}"

timeout 60 /usr/bin/quiltora farm slurm -o out/f.#.png --frames 1-48 --chunk 6 --max-running 2 "${render[@]}" \
  --dry-run >"$work/dry-run.sh"
grep -q '^#SBATCH --array=0-7%2$' "$work/dry-run.sh" || fail "the script's array is not 0-7%2"
grep -q '^  7) frames=43-48 ;;$' "$work/dry-run.sh" || fail "the last chunk is not 43-48"
quoted=${shot//\\/\\\\}
quoted=${quoted//\"/\\\"}
grep -qxF "#SBATCH --output=\"$quoted/out.farm/quiltora-%A-%a.log\"" "$work/dry-run.sh" ||
  fail "the logs do not go to out.farm beside out/, quoted for sbatch"

job=$(timeout 60 /usr/bin/quiltora farm slurm -o out/f.#.png --frames 1-48 --chunk 6 --max-running 2 "${render[@]}")
started=$(date +%s.%N)
say "submitted job $job from $shot"
logs=out.farm
[ -f "$logs/quiltora-$job.sh" ] || fail "the submitted script is not kept as $logs/quiltora-$job.sh"
log0=$logs/quiltora-$job-0.log
task_quiltora() {  # job task: the pid of that task's quiltora
  local pid
  for pid in $(pgrep -x quiltora); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "SLURM_ARRAY_JOB_ID=$1" &&
      tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "SLURM_ARRAY_TASK_ID=$2"; then
      echo "$pid"
    fi
  done
}
# Task 0's quiltora is stopped as soon as its log says it wrote a frame: it
# holds there, mid-chunk (a frame of the chunk's six written, the rest not),
# for as long as the test needs. A task already gone with all six written
# means its frames were too quick to stop between: said at once.
victim=
stopped_after_a_frame() {
  grep -q '^quiltora: wrote frame' "$log0" 2>/dev/null || return 1
  victim=$(task_quiltora "$job" 0)
  if [ -z "$victim" ] && [ "$(grep -c '^quiltora: wrote frame' "$log0")" -ge 6 ]; then
    fail "task 0 wrote its whole chunk before it could be stopped (its frames are too quick to stop between)"
  fi
  [ -n "$victim" ] && kill -STOP "$victim"
}
stop_by=$((SECONDS + 300))
until stopped_after_a_frame; do
  [ $SECONDS -lt $stop_by ] || fail "task 0 wrote no frame: $(tail -3 "$log0" 2>&1)"
  sleep 0.02
done
written_before=$(grep -c '^quiltora: wrote frame' "$log0")
[ "$written_before" -ge 1 ] && [ "$written_before" -le 5 ] ||
  fail "task 0 was stopped after $written_before frames, not mid-chunk"

# The node running task 0 loses its slurmd and gets it back; the task lives on.
node0=$(scontrol show job "${job}_0" | sed -n 's/.*BatchHost=\([^ ]*\).*/\1/p' | head -1)
[ "$node0" = n1 ] || [ "$node0" = n2 ] || fail "task 0 runs on no node of ours (\"$node0\")"
kill -9 "${slurmd_pid[$node0]}"
wait "${slurmd_pid[$node0]}" 2>/dev/null || true
start_slurmd "$node0"
node_port=${ports[1]}
[ "$node0" = n2 ] && node_port=${ports[2]}
node_back() { port_open "$node_port" && scontrol show node "$node0" | grep -qE 'State=(ALLOCATED|MIXED) '; }
wait_for 60 "slurmd of $node0 did not come back: $(scontrol show node "$node0" | grep -o 'State=[^ ]*')" node_back
say "killed and restarted the slurmd of $node0, where task 0 runs"

kill -0 "$victim" 2>/dev/null || fail "task 0's quiltora did not outlive its slurmd"
kill -9 "$victim"
task0_failed() { scontrol show job "${job}_0" | grep -qE 'JobState=(FAILED|CANCELLED|NODE_FAIL)'; }
wait_for 120 "task 0 did not end after SIGKILL" task0_failed
[ "$(grep -c '^quiltora: wrote frame' "$log0")" -eq "$written_before" ] ||
  fail "task 0 wrote frames after it was stopped"
grep -q "^quiltora farm: task 0: quiltora ended by signal KILL on $host\$" "$log0" || fail "task 0's log does not say it was killed"
say "killed task 0 (pid $victim) after frames 1-$written_before"
set +e
timeout 60 /usr/bin/quiltora farm status "$job" --log-folder "$logs" >"$work/status-killed.txt"
status=$?
set -e
[ $status -eq 1 ] || fail "farm status says $status with frames failed"
for f in $(seq $((written_before + 1)) 6); do
  grep -qx "failed frame $f: task 0: quiltora ended by signal KILL on $host" "$work/status-killed.txt" ||
    fail "farm status does not say frame $f failed as task 0 was killed: $(cat "$work/status-killed.txt")"
done
timeout 30 scontrol requeue "${job}_0"
timeout 30 scontrol update JobId="${job}_0" StartTime=now
say "requeued task 0"

wait_for 900 "the array did not finish" job_done "$job"
finished=$(date +%s.%N)
say "array finished in $(awk "BEGIN { printf \"%.1f\", $finished - $started }") s"

# Every task completed, task 0 after one restart.
states=$(scontrol show job "$job" | grep -o 'JobState=[A-Z_]*' | sort | uniq -c)
[ "$(scontrol show job "$job" | grep -c 'JobState=COMPLETED')" -eq 8 ] || fail "not every task completed: $states"
scontrol show job "${job}_0" | grep -q 'Restarts=1' || fail "task 0 was not restarted once"

# Every frame as the local render, and nothing else beside them.
for f in $(seq -f %04g 1 48); do
  cmp -s "out/f.$f.png" "local/f.$f.png" || fail "frame $f differs from the local render (or is missing)"
done
extra=$(find out local -type f ! -name 'f.[0-9][0-9][0-9][0-9].png')
[ -z "$extra" ] || fail "files left beside the frames: $extra"
[ "$(find out -type f | wc -l)" -eq 48 ] || fail "not 48 frames in out/"
[ "$(find "$logs" -type f -name "quiltora-$job-*.log" | wc -l)" -eq 8 ] || fail "not 8 logs in $logs"

# A line per frame and the errors, nothing else: no progress lines.
odd_lines=$(cat "$logs"/quiltora-"$job"-*.log | grep -vE '^(quiltora farm: task |quiltora: (wrote|skipped|failed) frame |quiltora: error: )' || true)
[ -z "$odd_lines" ] || fail "the logs hold other lines: $(head -3 <<<"$odd_lines")"
# Every frame written once; task 0's rerun skipped what its first run wrote.
for f in $(seq 1 48); do
  n=$(cat "$logs"/quiltora-"$job"-*.log | grep -c "^quiltora: wrote frame $f: " || true)
  [ "$n" -eq 1 ] || fail "frame $f was written $n times"
done
runs=$(grep -c '^quiltora farm: task 0 of job ' "$log0")
[ "$runs" -eq 2 ] || fail "task 0 ran $runs times"
rerun=$(awk '/^quiltora farm: task 0 of job /{n++} n == 2' "$log0")
for f in $(seq 1 "$written_before"); do
  grep -q "^quiltora: skipped frame $f: " <<<"$rerun" || fail "the rerun of task 0 did not skip frame $f"
done
[ "$(grep -c '^quiltora: skipped frame' <<<"$rerun")" -eq "$written_before" ] ||
  fail "the rerun of task 0 skipped other frames than 1-$written_before"
timeout 60 /usr/bin/quiltora farm status "$job" --log-folder "$logs" >"$work/status.txt" ||
  fail "farm status says the job is not whole: $(cat "$work/status.txt")"
grep -qx "written 48, skipped 0 (there before), failed 0, missing 0" "$work/status.txt" ||
  fail "farm status: $(cat "$work/status.txt")"
say "48 frames as the local render; task 0's rerun skipped frames 1-$written_before and rendered the rest; farm status agrees"

# What once ran as shell on the nodes, or broke every task, submitted for real.
small=(--size 64x36 --frames 1-4 --chunk 2)
timeout 60 "$local_quiltora" render -q -o local/s.#.png --size 64x36 --frames 1-4
calls=$(sbatch_calls)
refused() {  # expected-message args...: refused in one line, nothing submitted
  local expected=$1 err status
  shift
  set +e
  err=$(timeout 120 /usr/bin/quiltora farm slurm "$@" 2>&1 >/dev/null)
  status=$?
  set -e
  [ $status -ne 0 ] || fail "farm slurm $* was not refused"
  [ "$(wc -l <<<"$err")" -eq 1 ] && grep -qF -- "$expected" <<<"$err" || fail "farm slurm $*: \"$err\", not \"$expected\""
}
nl_folder=$'nl\ntouch${IFS}PWNED\n#'
mkdir -p "$nl_folder"
refused "cannot go into a batch script: it holds a line break" -o "$nl_folder/f.#.png" "${small[@]}"
refused "is not a partition name" -o out/s.#.png "${small[@]}" --partition $'farm\ntouch${IFS}PWNED'
refused "cannot go into a batch script: it holds a line break" -o out/s.#.png "${small[@]}" \
  --log-folder $'lf\n#SBATCH --comment=X\n#'
refused "holds a backslash" -o out/s.#.png "${small[@]}" --log-folder 'back\slash'
refused "--partition: the cluster has no partition \"gpu\" (it has farm)" -o out/s.#.png "${small[@]}" --partition gpu
refused "no such file (-i $shot/in/none.#.png: 4 of the 4 frames' images cannot be read: 1-4); nothing was submitted" \
  -o out/s.#.png -i in/none.#.png "${small[@]}"
refused "--chunk 10: 10000 frames make 1000 array tasks, but the cluster takes at most 100 (MaxArraySize); --chunk 100 or more fits" \
  -o out/s.#.png --size 64x36 --frames 1-10000 --chunk 10
refused "--chunk 10: 10000000 frames make 1000000 array tasks, but the cluster takes at most 100 (MaxArraySize); --chunk 100000 or more fits" \
  -o out/s.#.png --size 64x36 --frames 1-10000000 --chunk 10
[ "$(sbatch_calls)" -eq "$calls" ] || fail "sbatch was run for a refused job"
no_pwned
say "line breaks, a backslash, an unknown partition, a missing input and an array beyond MaxArraySize refused; nothing submitted"

# Folders with quotes, '#', '$(...)', backticks, ';' and '%' for the frames
# and the logs, through an sbatch that dresses the job id.
odd="$work/odd \$(touch PWNED) \`touch PWNED\`; it's \"x\" #1 %A 100%"
mkdir -p "$odd/frames" "$odd/logs"
odd_job=$(DECORATE=1 timeout 60 /usr/bin/quiltora farm slurm -o "$odd/frames/s.#.png" "${small[@]}" \
  --log-folder "$odd/logs" --job-name odd)
[[ "$odd_job" =~ ^[0-9]+$ ]] || fail "no job id from a dressed sbatch: \"$odd_job\""
# A job whose submit folder is gone when it runs (held until the folder is).
gone="$work/gone \"for\" a #while"
mkdir -p "$gone"
gone_job=$(cd "$gone" && HOLD=1 timeout 60 /usr/bin/quiltora farm slurm -o "$shot/out/g.#.png" "${small[@]}" \
  --log-folder "$work/log" --job-name gone)
rmdir "$gone"
timeout 30 scontrol release "$gone_job"
wait_for 120 "the job with odd folders did not finish" job_done "$odd_job"
wait_for 120 "the job without its folder did not finish" job_done "$gone_job"
for f in 0001 0002 0003 0004; do
  cmp -s "$odd/frames/s.$f.png" "local/s.$f.png" || fail "frame $f in the odd folder differs from the local render"
done
for t in 0 1; do
  [ -f "$odd/logs/odd-$odd_job-$t.log" ] || fail "no log odd-$odd_job-$t.log in the odd log folder"
  grep -qF "quiltora farm: task $t failed on $host: cannot enter the folder $gone (every node must see it under the same path)" \
    "$work/log/gone-$gone_job-$t.log" || fail "task $t without its folder did not say so: $(cat "$work/log/gone-$gone_job-$t.log")"
done
[ -z "$(find "$shot/out" -name 'g.*')" ] || fail "the job without its folder rendered frames"
no_pwned
say "odd folders rendered and logged where asked; a dressed job id read; a task without its folder said so at once"

say "every check passed"
if $measure; then
  # Each task's CPU time by /usr/bin/time in its script; wall time from
  # submission to the array's end.
  measure_run() {  # chunk max-running
    rm -rf m && mkdir -p m
    /usr/bin/quiltora farm slurm -o m/f.#.png --frames 1-48 --chunk "$1" --max-running "$2" --log-folder m \
      "${measured[@]}" --dry-run | sed 's|^{ \(/usr/bin/quiltora\)|{ /usr/bin/time -f "cpu %U %S" \1|' >m.sh
    local t0 id t1
    t0=$(date +%s.%N)
    id=$(sbatch --parsable m.sh)
    until [ -z "$(squeue -h -j "$id")" ]; do sleep 0.2; done
    t1=$(date +%s.%N)
    cpu=$(cat m/*.log | awk '/^cpu /{s += $2 + $3} END {print s}')
    awk -v c="$1" -v r="$2" -v w="$(awk "BEGIN { print $t1 - $t0 }")" -v cpu="$cpu" 'BEGIN {
      printf "slurm chunk %d running %d: %.1f s wall, %.2f frames/s, %.3f s CPU per frame\n", c, r, w, 48 / w, cpu / 48 }'
  }
  for jobs in 1 2; do
    rm -rf m && mkdir -p m
    /usr/bin/time -f "local --jobs $jobs: %e s wall, %U user %S sys" /usr/bin/quiltora render -q -o m/f.#.png \
      --frames 1-48 --jobs $jobs "${measured[@]}"
  done
  measure_run 6 1
  measure_run 6 2
  for chunk in 1 6 10 24; do measure_run $chunk 2; done
fi
