#!/usr/bin/env bash
# The layout of the lines a change touches: git clang-format, with the
# root's .clang-format, over the C and C++ lines of the working tree that
# differ from a base commit (committed or not). Lines nobody touched keep
# the layout they have; the tree is not reformatted wholesale.
# The base is the first argument, else QV_FORMAT_BASE, else the merge base of
# HEAD with main (or origin/main), else HEAD itself: on main, or in a fresh
# clone whose main is the commit under test, only uncommitted lines count.
# Prints the layout clang-format wants and exits 1 when a touched line
# differs from it; exits 0 when every touched line keeps the layout.
# Usage: scripts/check-format.sh [base]
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 2

tool=
for t in git-clang-format-14 git-clang-format; do
  command -v "$t" >/dev/null && { tool=$t; break; }
done
binary=
for b in clang-format-14 clang-format; do
  command -v "$b" >/dev/null && { binary=$b; break; }
done
if [ -z "$tool" ] || [ -z "$binary" ]; then
  echo "check-format: git clang-format is missing (scripts/install-deps.sh build installs it)"
  exit 1
fi
if ! git rev-parse --verify -q HEAD >/dev/null; then
  echo "check-format: $top is not a git checkout with a commit"
  exit 1
fi

base=${1:-${QV_FORMAT_BASE:-}}
if [ -z "$base" ]; then
  for ref in main origin/main; do
    if git rev-parse --verify -q "$ref^{commit}" >/dev/null; then
      base=$(git merge-base HEAD "$ref") && break
      base=
    fi
  done
fi
[ -n "$base" ] || base=HEAD
base=$(git rev-parse --verify -q "$base^{commit}") || { echo "check-format: no commit '$1'"; exit 2; }

out=$("$tool" --binary "$(command -v "$binary")" --style file --extensions c,cc,cpp,h,hpp --diff "$base" 2>&1)
status=$?
case $out in
  "no modified files to format"* | "clang-format did not modify any files"*)
    echo "check-format: OK, the lines changed since ${base:0:12} keep the layout of .clang-format"
    exit 0
    ;;
esac
if [ "$status" -ne 0 ] && [[ $out != diff* ]]; then
  echo "$out"
  echo "check-format: git clang-format failed"
  exit 2
fi
echo "$out"
echo "check-format: lines changed since ${base:0:12} differ from the layout of .clang-format;"
echo "check-format: 'git clang-format $base' lays them out"
exit 1
