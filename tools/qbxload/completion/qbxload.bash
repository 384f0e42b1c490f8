# bash completion for qbxload: commands, options, files, and the ports and
# bus paths of the boards plugged in (from qbxload list).
_qbxload() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local commands="version run put loader flash-bios flash raw-run raw-loader list monitor"
  local options="--port --bus --all --wait --timeout --no-reset --keep-open --force --quiet --json --monitor
                 --monitor-time --as --version --help"
  case $prev in
    --port)
      local ports
      ports=$(qbxload list 2>/dev/null | awk '{print $1}')
      COMPREPLY=($(compgen -W "$ports" -- "$cur") $(compgen -f -- "$cur"))
      return ;;
    --bus)
      local buses
      buses=$(qbxload list 2>/dev/null | awk '{for (i = 1; i < NF; i++) if ($i == "bus") print $(i + 1)}')
      COMPREPLY=($(compgen -W "$buses" -- "$cur"))
      return ;;
    --wait|--timeout|--monitor-time|--as)
      return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  # A file after a command that takes files, else a command.
  local i word want_file=
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      run|put|loader|flash-bios|raw-run|raw-loader) want_file=1 ;;
      version|flash|list|monitor) want_file= ;;
    esac
  done
  if [[ -n $want_file ]]; then
    COMPREPLY=($(compgen -f -- "$cur") $(compgen -W "$commands" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$commands" -- "$cur"))
  fi
}
complete -o filenames -F _qbxload qbxload
