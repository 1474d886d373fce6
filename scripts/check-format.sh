#!/usr/bin/env bash
# Checks that every tracked C++ source (git ls-files '*.cpp' '*.h' '*.cc') is as the repository's
# .clang-format lays it out, with Debian's clang-format 14 (the `clang-format` on PATH, package
# clang-format). Lists the files that differ and exits 1 when there is one; changes nothing.
#
#   scripts/check-format.sh          list the files that differ
#   scripts/check-format.sh --diff   and show how each would change
#
# Another clang-format version lays some code out differently, so any other version is an error (2).
# To fix a listed file: clang-format -i FILE.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
show_diff=false
case "${1:-}" in
  --diff) show_diff=true ;;
  "") ;;
  *) echo "usage: scripts/check-format.sh [--diff]" >&2; exit 2 ;;
esac

command -v clang-format > /dev/null ||
  { echo "format: clang-format is missing (apt-get install clang-format)" >&2; exit 2; }
version=$(clang-format --version)
if [[ "$version" != *"clang-format version 14."* ]]; then
  echo "format: needs Debian's clang-format 14; $(command -v clang-format) is: $version" >&2
  exit 2
fi

cd "$repo" || exit 2
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h' '*.cc')
[ ${#files[@]} -gt 0 ] || { echo "format: git lists no C++ sources in $repo" >&2; exit 2; }
echo "format: $version ($(command -v clang-format)), ${#files[@]} tracked C++ sources"

formatted=$(mktemp "${TMPDIR:-/tmp}/lw-format-XXXXXX")
trap 'rm -f "$formatted"' EXIT
differ=()
broken=()
for file in "${files[@]}"; do
  [ -f "$file" ] || continue  # deleted in the work tree, not yet in the index
  if ! clang-format --style=file "$file" > "$formatted" 2> "$formatted.err"; then
    broken+=("$file: $(head -n1 "$formatted.err")")
  elif ! cmp -s "$file" "$formatted"; then
    differ+=("$file")
    $show_diff && diff -u --label "$file" --label "$file (clang-format)" "$file" "$formatted"
  fi
done
rm -f "$formatted.err"

for line in "${broken[@]}"; do echo "format: clang-format failed on $line" >&2; done
if [ ${#differ[@]} -gt 0 ]; then
  echo "format: ${#differ[@]} file(s) differ from clang-format's layout (clang-format -i FILE fixes one):"
  printf '  %s\n' "${differ[@]}"
fi
[ ${#broken[@]} -eq 0 ] && [ ${#differ[@]} -eq 0 ] || exit 1
echo "format: every file is formatted"
