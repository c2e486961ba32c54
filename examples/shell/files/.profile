# ~/.profile: read by login shells.
export EDITOR=nvim
export PATH="$HOME/.local/bin:$PATH"
if [ -n "$BASH_VERSION" ] && [ -r "$HOME/.bashrc" ]; then
  . "$HOME/.bashrc"
fi
