-- The shell's start-up files live directly in the home directory.
return {
  target = { default = "~" },
}
