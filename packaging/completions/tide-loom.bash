# bash completion for tide-loom
_tide_loom() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "start stop restart status token pair relay unpair ui daemon service version help" -- "$cur"))
  elif ((COMP_CWORD == 2)) && [[ ${COMP_WORDS[1]} == relay ]]; then
    COMPREPLY=($(compgen -W "on off status" -- "$cur"))
  elif ((COMP_CWORD == 2)) && [[ ${COMP_WORDS[1]} == service ]]; then
    COMPREPLY=($(compgen -W "install uninstall status" -- "$cur"))
  fi
}
complete -F _tide_loom tide-loom
