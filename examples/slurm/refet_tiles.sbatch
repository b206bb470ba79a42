#!/bin/bash
# A run split across a Slurm cluster: a job array, one tile of the modelling
# grid per task, then a merge job that starts once every task has succeeded.
#
#   bash examples/slurm/refet_tiles.sbatch            # submits both
#   TILES=16 SETTINGS=/shared/basin/VUV.inf bash examples/slurm/refet_tiles.sbatch
#
# The settings file, the inputs it names and its OutWorkspace must be on a
# file system every node mounts at the same path (see "A run split across
# machines" in the README). Each task writes <OutWorkspace>/parts/rows_A_B/.
#SBATCH --job-name=fallowmere-tile
#SBATCH --cpus-per-task=4
#SBATCH --mem=8G
#SBATCH --time=02:00:00
#SBATCH --output=fallowmere-tile-%A_%a.log

set -euo pipefail
: "${SETTINGS:=$PWD/VUV.inf}"
: "${FALLOWMERE:=fallowmere}"

if [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
  # Submitting: the array of tiles, and the merge after all of them.
  : "${TILES:=8}"
  tiles=$(sbatch --parsable --array="1-${TILES}" --export="ALL,SETTINGS=${SETTINGS},FALLOWMERE=${FALLOWMERE}" "$0")
  merge=$(sbatch --parsable --dependency="afterok:${tiles}" --job-name=fallowmere-merge --cpus-per-task=4 \
    --mem=16G --time=01:00:00 --output=fallowmere-merge-%j.log \
    --wrap="${FALLOWMERE} --settings '${SETTINGS}' merge")
  echo "tiles: job ${tiles} (${TILES} tasks), merge: job ${merge}"
  exit 0
fi

# One task: its tile of SLURM_ARRAY_TASK_COUNT, on the cores Slurm gave it
# (the tool reads its CPU affinity; the memory budget follows the job's).
export FALLOWMERE_MEMORY_LIMIT="${FALLOWMERE_MEMORY_LIMIT:-$((SLURM_MEM_PER_NODE * 90 / 100))M}"
exec "${FALLOWMERE}" --settings "${SETTINGS}" run --tile "${SLURM_ARRAY_TASK_ID}/${SLURM_ARRAY_TASK_COUNT}"
