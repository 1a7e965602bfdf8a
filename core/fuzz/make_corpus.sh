#!/bin/sh
# Regenerates the seed corpus of parse_status_fuzz: real `git status` outputs of small
# repositories made in a temporary folder. Usage: core/fuzz/make_corpus.sh
set -eu

out=$(cd "$(dirname "$0")" && pwd)/corpus/parse_status
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Hermetic git: no system or user configuration, fixed identity and dates.
export HOME="$scratch/home" GIT_CONFIG_NOSYSTEM=1 LC_ALL=C
export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t
export GIT_AUTHOR_DATE='2020-01-01T00:00:00Z' GIT_COMMITTER_DATE='2020-01-01T00:00:00Z'
mkdir "$HOME"

status() {
  git -C "$scratch/$1" status --porcelain=v2 --branch --untracked-files=all \
    --no-ahead-behind -z >"$out/$2"
}

repo() {
  name=$1
  shift
  git init -q --initial-branch=main "$@" "$scratch/$name"
}

commit_all() {
  git -C "$scratch/$1" add -A
  git -C "$scratch/$1" commit -q -m "$2"
}

mkdir -p "$out"
rm -f "$out"/*

repo unborn
echo x >"$scratch/unborn/new.txt"
status unborn unborn

repo clean
echo x >"$scratch/clean/a.txt"
commit_all clean first
status clean clean

repo changes
printf '1\n' >"$scratch/changes/kept.txt"
printf '1\n' >"$scratch/changes/gone.txt"
printf '1\n' >"$scratch/changes/mode.sh"
commit_all changes first
printf '2\n' >"$scratch/changes/kept.txt"
rm "$scratch/changes/gone.txt"
chmod +x "$scratch/changes/mode.sh"
printf '3\n' >"$scratch/changes/added.txt"
git -C "$scratch/changes" add added.txt
printf '4\n' >>"$scratch/changes/added.txt"
status changes changes

git -C "$scratch/changes" checkout -q --detach
status changes detached

repo rename
printf 'content long enough to be matched as a rename\n' >"$scratch/rename/old name.txt"
printf 'another file that is copied\n' >"$scratch/rename/src.txt"
commit_all rename first
git -C "$scratch/rename" mv "old name.txt" "new name.txt"
# Copies are reported only when the repository asks for them and the source changed too.
git -C "$scratch/rename" config status.renames copies
cp "$scratch/rename/src.txt" "$scratch/rename/copy.txt"
printf 'another file that is copied, changed\n' >"$scratch/rename/src.txt"
printf 'one more line\n' >>"$scratch/rename/new name.txt"
git -C "$scratch/rename" add -A
status rename rename

repo conflict
echo base >"$scratch/conflict/shared.txt"
commit_all conflict base
git -C "$scratch/conflict" checkout -q -b side
echo side >"$scratch/conflict/shared.txt"
echo side >"$scratch/conflict/both-added.txt"
commit_all conflict side
git -C "$scratch/conflict" checkout -q main
echo main >"$scratch/conflict/shared.txt"
echo main >"$scratch/conflict/both-added.txt"
commit_all conflict main
git -C "$scratch/conflict" merge -q side >/dev/null 2>&1 || true
status conflict conflict

repo sha256 --object-format=sha256
echo 1 >"$scratch/sha256/a.txt"
commit_all sha256 first
echo 2 >"$scratch/sha256/a.txt"
echo 3 >"$scratch/sha256/b.txt"
git -C "$scratch/sha256" add b.txt
status sha256 sha256

repo paths
mkdir "$scratch/paths/dir with space"
: >"$scratch/paths/dir with space/inner file"
: >"$scratch/paths/$(printf 'line\nbreak')"
: >"$scratch/paths/ leading"
: >"$scratch/paths/$(printf 'bad\377.txt')" 2>/dev/null || true
: >"$scratch/paths/r$(printf '\303\251')sum$(printf '\303\251')"
status paths paths

repo submodule
cp -R "$scratch/clean" "$scratch/submodule/inner"
echo y >"$scratch/submodule/inner/a.txt"
echo z >"$scratch/submodule/inner/untracked.txt"
git -C "$scratch/submodule" add inner 2>/dev/null
status submodule submodule
