# karv's bash completion script in plain bash (no bash-completion package):
# it registers itself for karv, and completions simulated as bash makes them
# (COMP_WORDS, COMP_CWORD, then the function) give the expected COMPREPLY.
# Usage: bash completion_test.sh COMPLETION_SCRIPT KARV_PROGRAM
set -u
script=$1
karv=$2
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=/dev/null
. "$script" || exit 1
registered=$(complete -p karv)
if [ "$registered" != "complete -F _karv karv" ]; then
  echo "complete -p karv: $registered"
  exit 1
fi

# The karv that the script runs (karv list -1) is the one under test.
mkdir -p "$work/bin"
ln -s "$karv" "$work/bin/karv"
PATH=$work/bin:$PATH
cd "$work" || exit 1
mkdir -p tree/maps "tree/my dir" out
printf 'one' >tree/maps/level1.dat
printf 'two' >tree/maps/level2.dat
printf 'sp' >"tree/my dir/a file"
printf 'r' >tree/readme.txt
karv pack -q game.karv tree || exit 1

# expect WORD... '=>' CANDIDATE...: completing the last WORD gives exactly the
# CANDIDATEs, in any order.
expect() {
  local words=() want=()
  while [ "$1" != '=>' ]; do
    words+=("$1")
    shift
  done
  shift
  want=("$@")
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMPREPLY=()
  _karv
  local got want_sorted
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
  want_sorted=$(printf '%s\n' "${want[@]}" | sort)
  if [ "$got" != "$want_sorted" ]; then
    echo "FAILED: completing '${words[*]}'"
    echo "  expected: $(echo "$want_sorted" | tr '\n' '|')"
    echo "  got:      $(echo "$got" | tr '\n' '|')"
    failures=$((failures + 1))
  fi
}

# Commands, and the options of each.
expect karv '' '=>' list find cat extract verify mount diff patch pack view help --help --version
expect karv pa '=>' patch pack
expect karv ex '=>' extract
expect karv extract - '=>' -v --verbose -k --keep --help
expect karv list --l '=>' --long
expect karv pack --d '=>' --depfile
expect karv cat - '=>' --help
expect karv mount --u '=>' --under
expect karv help ver '=>' verify
expect karv view --l '=>' --listen
expect karv view --listen '' '=>'
expect karv view --listen 127.0.0.1:8080 ga '=>' game.karv
# Paths: files for archives, directories where a directory goes.
expect karv list ga '=>' game.karv
expect karv extract game.karv o '=>' out
expect karv pack game.karv t '=>' tree
expect karv pack --depfile ga '=>' game.karv
expect karv pack --depfile deps.d game.karv t '=>' tree
# Names of the archive already on the line, with '/' and the shell's escapes.
expect karv cat game.karv maps/ '=>' maps/level1.dat maps/level2.dat
expect karv find game.karv MA '=>'
expect karv cat game.karv my '=>' 'my\ dir/a\ file'
expect karv cat game.karv 'my\ d' '=>' 'my\ dir/a\ file'
expect karv extract -v game.karv out '' '=>' maps/level1.dat maps/level2.dat 'my\ dir/a\ file' readme.txt
expect karv extract -k -- game.karv out maps/level1.dat r '=>' readme.txt
expect karv extract game.karv out maps/level1.dat ma '=>' maps/level1.dat maps/level2.dat
# No names where none go, and none from an archive that is not there.
expect karv cat missing.karv '' '=>'
expect karv list game.karv '' '=>'
expect karv cat game.karv readme.txt '' '=>'

if [ "$failures" -ne 0 ]; then
  echo "$failures completion(s) failed"
  exit 1
fi
echo "all completions as expected"
