#!/usr/bin/env bash
# Transcribes a folder on a Slurm job array, each task a share of the inputs:
#   sbatch --array=0-K --cpus-per-task=P transcribe.sbatch <worker-batch arguments>
# for example
#   sbatch --array=0-7 --cpus-per-task=5 transcribe.sbatch \
#       --model /srv/models/parakeet --out /srv/transcripts /srv/recordings
# Task i of the N = K+1 tasks runs `worker-batch --shard i/N` with the
# arguments, on the processors Slurm gave it. worker-batch, worker, ffmpeg,
# python3 and GNU parallel must be on the PATH of the nodes (sbatch passes on the
# submitting shell's environment), and the inputs, the model and the output
# folder on a file system they all mount at the same path. Submitting the
# same array again finishes only what is missing.
#SBATCH --job-name=transcribe
#SBATCH --ntasks=1
set -euo pipefail

if [[ -z ${SLURM_ARRAY_TASK_ID:-} ]]; then
  # Not an array: one task does it all.
  exec worker-batch "$@"
fi

# The index counts from the array's first task, so --array=1-8 works as
# 0-7 does, and --array=0-14:2 as 0-7.
step=${SLURM_ARRAY_TASK_STEP:-1}
offset=$((SLURM_ARRAY_TASK_ID - SLURM_ARRAY_TASK_MIN))
if ((offset % step != 0 ||
  SLURM_ARRAY_TASK_MAX - SLURM_ARRAY_TASK_MIN != (SLURM_ARRAY_TASK_COUNT - 1) * step)); then
  echo "transcribe.sbatch: the array's $SLURM_ARRAY_TASK_COUNT tasks from $SLURM_ARRAY_TASK_MIN" \
    "to $SLURM_ARRAY_TASK_MAX are not evenly spaced (as in 0-7 or 0-14:2), so they cannot" \
    "number the shares" >&2
  exit 2
fi
exec worker-batch --shard "$((offset / step))/$SLURM_ARRAY_TASK_COUNT" "$@"
