# ~/.bashrc: read by interactive bash shells.
case $- in
  *i*) ;;
  *) return ;;
esac
HISTCONTROL=ignoreboth
HISTSIZE=10000
shopt -s histappend checkwinsize
alias ll='ls -alF'
PS1='\u@\h:\w\$ '
