# bash completion for moxfs. Commands and options come from the program's
# own help, so they stay current; paths in the volume are completed from a
# listing of the directory typed so far (one short connection per Tab, on
# the volume named by --volume when the line has it).

_moxfs_commands() {
  "$1" --help 2>/dev/null | sed -n '/^Subcommands:/,/^$/ s/^  \([a-z][-a-z0-9]*\) .*/\1/p'
}

_moxfs_options() {
  # $1 program, then the command words: their options, from their help.
  local prog=$1
  shift
  "$prog" "$@" --help 2>/dev/null | grep -oE '(^|[ ,])--?[A-Za-z0-9][-A-Za-z0-9]*' | sed 's/^[ ,]*//' | sort -u
}

_moxfs_remote() {
  # Names in the volume directory of the word being completed.
  local prog=$1 cur=$2 volume_opts=("${@:3}")
  local dir=${cur%/*}
  [[ $cur == */* ]] || return
  local prefix=$dir/
  [[ -z $dir ]] && dir=/ && prefix=/
  local name start=${cur##*/}
  while IFS= read -r name; do
    [[ $name == "$start"* ]] && COMPREPLY+=("$prefix$name")
  done < <("$prog" "${volume_opts[@]}" ls -1 -A --quoting-style=literal "$dir" 2>/dev/null)
}

_moxfs() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prog=${COMP_WORDS[0]}
  local words=() volume_opts=() i w operands=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    case $w in
      --volume|--volfile|--registry) volume_opts+=("$w" "${COMP_WORDS[i+1]}"); ((i++)); continue ;;
      -*) continue ;;
    esac
    if [[ ${#words[@]} -eq 0 || ( ${words[0]} == xattr && ${#words[@]} -eq 1 ) ]]; then
      words+=("$w")
    else
      ((operands++))
    fi
  done
  COMPREPLY=()
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_moxfs_options "$prog" "${words[@]}")" -- "$cur")
    return
  fi
  if [[ ${#words[@]} -eq 0 ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_moxfs_commands "$prog")" -- "$cur")
    return
  fi
  if [[ ${words[0]} == xattr && ${#words[@]} -eq 1 ]]; then
    mapfile -t COMPREPLY < <(compgen -W "get set list rm" -- "$cur")
    return
  fi
  # Local operands: put's first, get's second, shell's script file.
  case ${words[0]}:$operands in
    put:0|get:1|shell:0)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return ;;
  esac
  case ${words[0]} in
    hostname|df|snap-volfile|split) return ;;
  esac
  _moxfs_remote "$prog" "$cur" "${volume_opts[@]}"
  compopt -o nospace 2>/dev/null
}

complete -F _moxfs moxfs
