# bash completion for torvik. Subcommands and options come from the
# program's --help, member names from `torvik members --names` and setting
# names from `torvik profile show --names`, so nothing here needs changing
# when the program does.

# Member and setting names are the same in any case and without their
# blanks and dashes, so their completion is too: "ipa" offers "IP Address".
_torvik_names_like() {
  local prefix=${1,,} name folded
  prefix=${prefix//[^[:alnum:]]/}
  while IFS= read -r name; do
    folded=${name,,}
    [[ ${folded//[^[:alnum:]]/} == "$prefix"* ]] && printf '%s\n' "$name"
  done
}

_torvik() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
    cur=${words[cword]} prev=${words[cword - 1]}
  fi
  local -a path=()
  local i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --profile | --alpaca | --device | --bind | --address | --port | --discovery-port | \
        --send-to | --wait | --interval | --count | --key | --controller | --threads | \
        --firmware | --slew-rate | --longitude | --latitude | --timezone | --fault)
        ((i++)) ;;
      -*) ;;
      *) path+=("${words[i]}") ;;
    esac
  done
  case $prev in
    --profile) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --alpaca | --device | --bind | --address | --port | --discovery-port | --send-to | --wait | \
      --interval | --count | --key | --controller | --threads) return ;;
  esac
  local help
  help=$("${words[0]}" "${path[@]:0:2}" --help 2>/dev/null)
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(sed -n 's/^  \(-[^ ]*\).*/\1/p' <<<"$help" | tr ',' ' ')" -- "$cur"))
    return
  fi
  case "${path[0]}:${#path[@]}" in
    get:1 | put:1 | call:1)
      local IFS=$'\n'
      COMPREPLY=($("${words[0]}" members --names 2>/dev/null | _torvik_names_like "$cur"))
      return ;;
    profile:2)
      local IFS=$'\n'
      COMPREPLY=($("${words[0]}" profile show --names 2>/dev/null | _torvik_names_like "$cur"))
      COMPREPLY=("${COMPREPLY[@]// /\\ }")
      return ;;
    guide:1) COMPREPLY=($(compgen -W "north south east west" -- "$cur")); return ;;
    log:2) COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  COMPREPLY=($(compgen -W "$(sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p' <<<"$help")" -- "$cur"))
}
complete -F _torvik torvik
