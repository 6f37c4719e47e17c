#!/usr/bin/env bash
# The bash completion and the man page of moxfs: what a user gets on Tab
# and from `man moxfs`, without a volume.
#   check_completion.sh MOXFS_BINARY COMPLETION_SCRIPT [MAN_PAGE]
set -u
prog=$1
script=$2
man_page=${3:-}
failures=0

# shellcheck source=/dev/null
source "$script"

# complete LINE: the words bash would offer after LINE (its last word is
# being completed; an empty last word when LINE ends with a blank).
complete_line() {
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_WORDS[0]=$prog
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _moxfs
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

expect() {
  local line=$1 expected=$2 got
  got=$(complete_line "$line")
  if [[ $got != "$expected" ]]; then
    echo "FAIL: '$line' completes to '$got', expected '$expected'"
    failures=$((failures + 1))
  fi
}

expect_has() {
  local line=$1 word=$2 got
  got=$(complete_line "$line")
  if [[ " $got " != *" $word "* ]]; then
    echo "FAIL: '$line' completes to '$got', which lacks '$word'"
    failures=$((failures + 1))
  fi
}

expect "moxfs s" "shell snap-volfile split stat sum "
expect "moxfs --volume v m" "mkdir mv "
expect "moxfs xattr l" "list "
expect_has "moxfs rm -" "--force"
expect_has "moxfs ls --q" "--quoting-style"
expect_has "moxfs sum -" "--algorithm"
expect_has "moxfs shell -" "--errexit"
expect "moxfs df --h" "--help --human-readable "

if [[ -n $man_page ]]; then
  for word in '\.TH MOXFS' 'shell' 'sum' 'Exit status'; do
    if ! grep -q -- "$word" "$man_page"; then
      echo "FAIL: the man page lacks '$word'"
      failures=$((failures + 1))
    fi
  done
fi

[[ $failures -eq 0 ]] && echo "completion and man page: all checks passed"
exit $((failures > 0))
