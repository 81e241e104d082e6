#!/usr/bin/env bash
# The package and the farm, end to end, as root on a Debian machine:
#  - builds the Debian package (CPack) and installs it with apt-get; the
#    installed quiltora renders the default frame byte for byte as the build
#    folder's does; cmake --install into a prefix gives the same layout;
#  - starts a one-machine Slurm cluster from nothing (munged, slurmctld,
#    slurmd, a generated slurm.conf, state and logs in build/farm-test/);
#  - renders a keyframed preset over an input sequence, 48 frames at 480x270,
#    through `quiltora farm slurm` in chunks of 6, at most 2 running; kills
#    one task with SIGKILL mid-chunk and requeues it;
#  - checks every frame against a local `render --jobs 1`, that no temporary
#    or partial file is left, that the killed task's finished frames were
#    skipped on its rerun and no frame was written twice, and that every task
#    of the array completed;
#  - stops the daemons however it ends (ports 6817 and 6818 free again) and
#    removes the package (purged, so nothing of it stays).
# With --measure it also times the sequence through Slurm at 1 and 2 tasks
# running and chunks of 1, 6 and 24, beside local renders (not run in CI).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
measure=false
[ "${1:-}" = "--measure" ] && measure=true

say() { echo "test-farm: $*"; }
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

work=$root/build/farm-test
rm -rf "$work"
mkdir -p "$work"/{state,spool,log,in,local,out,prefix}
conf=$work/slurm.conf
munged_pid="" ctld_pid="" slurmd_pid="" installed=false

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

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
  for pid in $slurmd_pid $ctld_pid; do stop "$pid" 20; done
  [ -n "$munged_pid" ] && stop "$munged_pid" 0
  if $installed; then
    DEBIAN_FRONTEND=noninteractive timeout 900 apt-get -o DPkg::Lock::Timeout=900 purge -y -qq quiltora >/dev/null
    [ -e /usr/bin/quiltora ] && { echo "test-farm: FAILED: the package left /usr/bin/quiltora" >&2; status=1; }
  fi
  for port in 6817 6818; do
    port_open $port && { echo "test-farm: FAILED: port $port is still open" >&2; status=1; }
  done
  [ $status -eq 0 ] && say "passed in $SECONDS s" || say "failed after $SECONDS s (logs in $work/log)"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

for port in 6817 6818; do port_open $port && fail "port $port is taken: is another Slurm running here?"; done

# The package, installed with its dependencies.
say "installing ${debs[0]}"
DEBIAN_FRONTEND=noninteractive timeout 900 apt-get -o DPkg::Lock::Timeout=900 install -y -qq "./${debs[0]}" >/dev/null
installed=true
timeout 30 /usr/bin/quiltora --version | tee "$work/version.txt"
grep -q "^quiltora [0-9]" "$work/version.txt" || fail "--version names no version"
grep -q "^module Quiltora .*, /usr/lib/quiltora/Quiltora.so$" "$work/version.txt" || fail "the installed module is not /usr/lib/quiltora/Quiltora.so"
[ -f /usr/share/man/man1/quiltora.1 ] || [ -f /usr/share/man/man1/quiltora.1.gz ] || fail "no man page installed"
[ -f /usr/share/quiltora/presets/drift.json ] || fail "no presets installed"
(cd "$work" && timeout 120 env -u QUILTORA_PLUGIN /usr/bin/quiltora render -q -o installed.png &&
  timeout 120 "$root/build/bin/quiltora" render -q -o built.png)
cmp "$work/installed.png" "$work/built.png" || fail "the installed quiltora renders the default frame differently"
say "the installed quiltora renders the default frame as the build does"

# cmake --install into a prefix: the same layout, and the module found there.
timeout 120 cmake --install build --prefix "$work/prefix" >/dev/null
for f in bin/quiltora lib/quiltora/Quiltora.so lib/quiltora/Quiltora.pipl share/quiltora/presets/drift.json \
  share/man/man1/quiltora.1; do
  [ -f "$work/prefix/$f" ] || fail "cmake --install made no $f"
done
timeout 30 env -u QUILTORA_PLUGIN "$work/prefix/bin/quiltora" --version | grep -q "$work/prefix/lib/quiltora/Quiltora.so" ||
  fail "a quiltora installed by cmake --install does not find its module"

# A one-machine cluster.
host=$(hostname -s)
cat >"$conf" <<EOF
ClusterName=quiltora-test
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=6817
SlurmdPort=6818
AuthType=auth/munge
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=farm Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$conf

cluster_start=$(date +%s.%N)
say "starting munged, slurmctld and slurmd"
install -d -o munge -g munge -m 0755 /run/munge
[ -f /etc/munge/munge.key ] || timeout 30 setpriv --reuid=munge --regid=munge --init-groups mungekey --create
setpriv --reuid=munge --regid=munge --init-groups munged -F --log-file="$work/log/munged.log" >>"$work/log/munged.log" 2>&1 &
munged_pid=$!
timeout 20 bash -c 'until munge -n </dev/null | unmunge >/dev/null 2>&1; do sleep 0.2; done' || fail "munged did not start"
slurmctld -D -c -f "$conf" >"$work/log/slurmctld.out" 2>&1 &
ctld_pid=$!
slurmd -D -f "$conf" >"$work/log/slurmd.out" 2>&1 &
slurmd_pid=$!
timeout 60 bash -c 'until [ "$(sinfo -h -o %T 2>/dev/null)" = idle ]; do sleep 0.5; done' ||
  fail "the node did not become idle: $(sinfo 2>&1 | tail -1)"
say "cluster up in $(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $cluster_start }") s: $(sinfo -h -o '%P %D %T %c')"

# The sequence: an input sequence, a keyframed preset, frames slow enough
# (float, a wide blurred shadow, small tiles) to kill a task mid-chunk.
cd "$work"
local_quiltora=$root/build/bin/quiltora
timeout 300 "$local_quiltora" render -q -o in/in.#.png --frames 1-48 --size 480x270 --shape polygon --edges 5 \
  --tile-size 40 --preset "$root/presets/drift.json"
render=(-i in/in.#.png --preset /usr/share/quiltora/presets/drift.json --depth 32 --dropshadow-on
  --dropshadow-blur 50 --dropshadow-distance 8 --tile-size 12)
timeout 900 "$local_quiltora" render -q -o local/f.#.png --frames 1-48 --jobs 1 "${render[@]}"

timeout 60 /usr/bin/quiltora farm slurm -o out/f.#.png --frames 1-48 --chunk 6 --max-running 2 --log-folder log \
  "${render[@]}" --dry-run >"$work/dry-run.sh"
grep -q '^#SBATCH --array=0-7%2$' dry-run.sh || fail "the script's array is not 0-7%2"
grep -q '^  7) frames=43-48 ;;$' dry-run.sh || fail "the last chunk is not 43-48"
job=$(timeout 60 /usr/bin/quiltora farm slurm -o out/f.#.png --frames 1-48 --chunk 6 --max-running 2 --log-folder log \
  "${render[@]}")
started=$(date +%s.%N)
say "submitted job $job"
[ -f "log/quiltora-$job.sh" ] || fail "the submitted script is not kept as log/quiltora-$job.sh"
log0=log/quiltora-$job-0.log

# Task 0 is killed outright once it has written two frames, mid-chunk.
timeout 300 bash -c "until n=\$(cat '$log0' 2>/dev/null | grep -c '^quiltora: wrote frame'); [ \"\$n\" -ge 2 ]; do sleep 0.05; done" ||
  fail "task 0 wrote no two frames: $(tail -3 "$log0" 2>&1)"
task0=$(scontrol show job "${job}_0" | sed -n 's/^JobId=\([0-9]*\) .*/\1/p' | head -1)
victim=""
for pid in $(scontrol listpids "$task0" | awk 'NR > 1 { print $1 }'); do
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = /usr/bin/quiltora ] && victim=$pid
done
[ -n "$victim" ] || fail "no quiltora process for task 0 (job $task0)"
kill -9 "$victim"
written_before=$(grep -c '^quiltora: wrote frame' "$log0")
say "killed task 0 (pid $victim) after $written_before frames"
[ "$written_before" -lt 6 ] || fail "task 0 finished its chunk before it was killed"
timeout 120 bash -c "until scontrol show job '${job}_0' | grep -qE 'JobState=(FAILED|CANCELLED|NODE_FAIL)'; do sleep 0.2; done" ||
  fail "task 0 did not end after SIGKILL: $(scontrol show job "${job}_0" | grep -o 'JobState=[A-Z_]*')"
timeout 30 scontrol requeue "${job}_0"
timeout 30 scontrol update JobId="${job}_0" StartTime=now
say "requeued task 0"

timeout 900 bash -c "until [ -z \"\$(squeue -h -j $job 2>/dev/null)\" ]; do sleep 0.5; done" || fail "the array did not finish"
finished=$(date +%s.%N)
say "array finished in $(awk "BEGIN { printf \"%.1f\", $finished - $started }") s"

# Every task completed, task 0 after one restart.
states=$(scontrol show job "$job" | grep -o 'JobState=[A-Z_]*' | sort | uniq -c)
[ "$(scontrol show job "$job" | grep -c 'JobState=COMPLETED')" -eq 8 ] || fail "not every task completed: $states"
scontrol show job "${job}_0" | grep -q 'Restarts=1' || fail "task 0 was not restarted once"

# Every frame as the local render, and nothing else in the folder.
for f in $(seq -f %04g 1 48); do
  cmp -s "out/f.$f.png" "local/f.$f.png" || fail "frame $f differs from the local render (or is missing)"
done
extra=$(find out local -type f ! -name 'f.[0-9][0-9][0-9][0-9].png')
[ -z "$extra" ] || fail "files left beside the frames: $extra"
[ "$(find out -type f | wc -l)" -eq 48 ] || fail "not 48 frames in out/"

# Every frame written once; task 0's rerun skipped what its first run wrote.
for f in $(seq 1 48); do
  n=$(cat log/quiltora-"$job"-*.log | grep -c "^quiltora: wrote frame $f: " || true)
  [ "$n" -eq 1 ] || fail "frame $f was written $n times"
done
runs=$(grep -c '^quiltora farm: task 0 ' "$log0")
[ "$runs" -eq 2 ] || fail "task 0 ran $runs times"
rerun=$(awk '/^quiltora farm: task 0 /{n++} n == 2' "$log0")
first=$(awk '/^quiltora farm: task 0 /{n++} n == 1' "$log0" | sed -n 's/^quiltora: wrote frame \([0-9]*\): .*/\1/p')
for f in $first; do
  grep -q "^quiltora: skipped frame $f: " <<<"$rerun" || fail "the rerun of task 0 did not skip frame $f"
done
[ "$(grep -c '^quiltora: skipped frame' <<<"$rerun")" -eq "$written_before" ] ||
  fail "the rerun of task 0 skipped other frames than its first run wrote"
say "48 frames as the local render; task 0's rerun skipped frames $(echo $first) and rendered the rest"

if $measure; then
  # Each task's CPU time by /usr/bin/time in its script; wall time from
  # submission to the array's end.
  measure_run() {  # chunk max-running
    rm -rf m && mkdir -p m
    /usr/bin/quiltora farm slurm -o m/f.#.png --frames 1-48 --chunk "$1" --max-running "$2" --log-folder m \
      "${render[@]}" --dry-run | sed 's|^exec \(/usr/bin/quiltora\)|exec /usr/bin/time -f "cpu %U %S" \1|' >m.sh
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
      --frames 1-48 --jobs $jobs "${render[@]}"
  done
  measure_run 6 1
  measure_run 6 2
  for chunk in 1 6 24; do measure_run $chunk 2; done
fi
