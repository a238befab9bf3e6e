# Completes "velmora-cli LINE" for each LINE in one interactive zsh on a
# pseudo terminal, with the completion functions found in FPATH_DIR, and
# prints for each line the words the completion offered, sorted, on one
# output line.
#   zsh -f zsh_complete.zsh FPATH_DIR LINE...
zmodload zsh/zpty || exit 2
offered=$(mktemp) || exit 2
zpty shell zsh -f -i
zpty -w shell "fpath=(${(q)1} \$fpath); autoload -U compinit; compinit -u -D; PS1=''"
# Every match added is also written down; Ctrl-X completes, marks the end
# and clears the line for the next one.
zpty -w shell "compadd() { local -a m; builtin compadd -O m \"\$@\"; print -rl -- \$m >>${(q)offered}; builtin compadd \"\$@\"; }"
zpty -w shell "finish() { zle complete-word; print -r -- '-- end --' >>${(q)offered}; BUFFER=; }; zle -N finish; bindkey '^X' finish"
for line in "${@[2,-1]}"; do
  : >$offered
  zpty -w -n shell "velmora-cli $line"$'\C-x'
  # The caller's time limit bounds this wait.
  until grep -qx -- '-- end --' $offered; do sleep 0.05; done
  print -r -- ${(j: :)${(ou)${(f)"$(grep -vx -e '-- end --' -e '' $offered)"}}}
done
zpty -d shell
rm -f $offered
