#!/bin/sh
# Every script and tool answers --help with its usage on standard output and
# exit status 0, and does nothing else (a build, a download, a test run):
#   help_test.sh SOURCE_ROOT PROGRAM...
# The executable files of scripts/ and tools/ are found here; the built
# programs are given.
set -u
SOURCE_ROOT=$1
shift
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failed=0
check() { # name command...
  name=$1
  shift
  (cd "$WORK" && timeout 20 "$@" --help) >"$WORK/out" 2>"$WORK/err"
  status=$?
  if [ "$status" != 0 ] || [ ! -s "$WORK/out" ]; then
    echo "FAIL: $name --help: status $status, $(wc -c <"$WORK/out") bytes of usage; $(head -c 300 "$WORK/err")"
    failed=1
  fi
  # Nothing was made where it ran.
  leftovers=$(cd "$WORK" && ls -A | grep -vx -e out -e err)
  [ -z "$leftovers" ] || { echo "FAIL: $name --help made $leftovers"; failed=1; rm -rf "${WORK:?}"/*; }
}
found=0
for file in $(cd "$SOURCE_ROOT" && find scripts tools -type f -perm -u+x | LC_ALL=C sort); do
  found=$((found + 1))
  check "$file" "$SOURCE_ROOT/$file"
done
for program in "$@"; do
  check "$(basename "$program")" "$program"
done
[ "$found" -ge 10 ] || { echo "FAIL: only $found scripts and tools found"; failed=1; }
[ "$failed" = 0 ] && echo "help: $found scripts and tools and $# programs answer --help"
exit $failed
