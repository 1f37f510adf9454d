#!/bin/bash
# Separates a whole music library on a Slurm cluster: an array job whose every task takes its own
# shard of the inputs (marlune-separate --shard), skips what is already separated and writes a report.
#
#   sbatch --array=0-49 scripts/slurm/separate-library.sbatch LIBRARY_DIR OUTPUT_DIR [marlune-separate options]
#
# LIBRARY_DIR and OUTPUT_DIR must be on a disk that every node sees at the same path. The split is
# decided from each file's path below LIBRARY_DIR, so the tasks cover every file exactly once whatever
# node runs them. Submitting the same command again (after a node died, a task was killed or ran out
# of time) finishes what is missing: finished stems are kept, never rewritten. Each task writes a
# report of one JSON line per file to $MARLUNE_REPORT_DIR (default OUTPUT_DIR/reports), named after
# its shard and job, and its log to marlune-<job>_<task>.log in the submission folder.
#
# Environment: MARLUNE_SEPARATE (default: marlune-separate on PATH), MARLUNE_REPORT_DIR. Each task
# separates --cpus-per-task files at once (one per core).
#SBATCH --job-name=marlune-separate
#SBATCH --cpus-per-task=1
#SBATCH --output=marlune-%A_%a.log
set -euo pipefail

if [ $# -lt 2 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
    echo "usage: sbatch --array=0-<N-1> $0 LIBRARY_DIR OUTPUT_DIR [marlune-separate options]" >&2
    exit 2
fi
library=$1
output=$2
shift 2

# Shard K of N from the task's place in the array; the array must be a plain range (no step, no list).
count=$SLURM_ARRAY_TASK_COUNT
if [ $((SLURM_ARRAY_TASK_MAX - SLURM_ARRAY_TASK_MIN + 1)) != "$count" ]; then
    echo "separate-library: use a plain --array=0-<N-1> range; tasks would be missed otherwise" >&2
    exit 2
fi
shard=$((SLURM_ARRAY_TASK_ID - SLURM_ARRAY_TASK_MIN + 1))

reports=${MARLUNE_REPORT_DIR:-$output/reports}
mkdir -p "$reports"
exec "${MARLUNE_SEPARATE:-marlune-separate}" \
    --shard "$shard/$count" \
    --skip-existing \
    --jobs "${SLURM_CPUS_PER_TASK:-1}" \
    --report "$reports/shard-$shard-of-$count.job-$SLURM_ARRAY_JOB_ID.jsonl" \
    -o "$output" \
    "$@" \
    "$library"
