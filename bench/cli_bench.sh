#!/usr/bin/env bash
# Loads a generated library of N tracks (100,000 by default) through
# `audiolib load` and times queries that an index answers against one that
# must read every track, so the figures show whether a query scans.
#
#   bench/cli_bench.sh [N]        AUDIOLIB=path/to/audiolib to use another binary
#
# Every time includes starting the program and opening the library; the
# "open only" line is that cost alone. Each query runs 5 times; the median is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-100000}

if [ -z "${AUDIOLIB:-}" ]; then
  scripts/audiolib --version >/dev/null
  AUDIOLIB=build/audiolib
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db="$work/library.db"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# Tracks: 10 genres, 2,000 albums, 500 artists, titles in shuffled order, one
# file name per track; then one track x.mp3 of its own genre, Rare. A query
# through an index costs about what its matches cost: the Rock query reads its
# tenth of the tracks to sort them, the Rare one a single track, while the
# scan reads them all.
awk -v n="$n" 'BEGIN {
  split("Rock Jazz Pop Blues Metal Folk Soul Funk Reggae Techno", g, " ");
  for (i = 0; i < n; i++)
    printf("{\"Artist\":\"Artist %d\",\"Album\":\"Album %d\",\"Genre\":\"%s\",\"Title\":\"Title %07d\",\"Year\":%d,\"Duration\":%d,\"FolderName\":\"/music/%d\",\"FileName\":\"t%d.mp3\",\"AudioType\":2,\"Bitrate\":192,\"Frequency\":44100}\n",
           i % 500, i % 2000, g[i % 10 + 1], (i * 7919) % n, 1960 + i % 60, 120000 + (i * 37) % 240000, i % 2000, i)
}' > "$work/tracks.jsonl"
awk -v n="$n" 'BEGIN { print "{\"Title\":\"x\",\"FileName\":\"x.mp3\",\"FolderName\":\"/music/x\",\"Genre\":\"Rare\"}" }' >> "$work/tracks.jsonl"

t0=$(now)
"$AUDIOLIB" --db "$db" load "$work/tracks.jsonl" >/dev/null
t1=$(now)
echo "load of $((n + 1)) tracks: $(elapsed "$t0" "$t1") s, file $(stat -c %s "$db") bytes"

median() {
  local label=$1; shift
  local times=() lines=0
  for _ in 1 2 3 4 5; do
    local a b
    a=$(now)
    lines=$("$AUDIOLIB" --db "$db" "$@" | wc -l)
    b=$(now)
    times+=("$(elapsed "$a" "$b")")
  done
  printf '%-58s %s s  (%s lines)\n' "$label" "$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)" "$lines"
}

median "open only: albums \"Name = 'none'\"" albums "Name = 'none'"
median "tracks \"Genre.Name = 'Rock' order by Title limit 20\"" tracks "Genre.Name = 'Rock' order by Title limit 20"
median "tracks \"Genre.Name = 'Rare' order by Title limit 20\"" tracks "Genre.Name = 'Rare' order by Title limit 20"
median "tracks \"FileName = 'x.mp3'\"" tracks "FileName = 'x.mp3'"
median "scan for comparison: tracks \"Title = 'x'\" (no index)" tracks "Title = 'x'"
