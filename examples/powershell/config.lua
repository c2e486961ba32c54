-- PowerShell's profile, kept for a Windows machine. The package is switched
-- off on macOS and on Linux, so drelk passes it over there.
return {
  target = {
    windows = "~/Documents/PowerShell",
    macos = false,
    linux = false,
  },
}
