-- git reads its settings from ~/.config/git/config and its global ignore
-- list from ~/.config/git/ignore, on macOS and Linux alike.
return {
  target = { default = "~/.config/git" },
}
