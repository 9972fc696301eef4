#!/bin/sh
# A libFuzzer run over the seed corpus: libfuzzer_run.sh FUZZER SEEDER
# [libFuzzer options]. New inputs go to a scratch directory; the seeds are
# written afresh by the mutation fuzzer's -corpus.
set -eu
fuzzer=$1 seeder=$2
shift 2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/seeds" "$dir/new"
"$seeder" -corpus "$dir/seeds"
"$fuzzer" -seed=1 -max_len=8192 -timeout=20 "$@" "$dir/new" "$dir/seeds"
