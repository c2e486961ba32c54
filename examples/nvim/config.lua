-- Package "nvim": Neovim's configuration. drelk runs this file with Lua 5.1
-- and reads the table that it returns.
return {
  -- Where the files below files/ are linked, by platform. drelk takes the key
  -- of the platform it runs on, "macos" or "linux", and falls back to
  -- "default" when that key is missing. A leading "~" stands for $HOME.
  target = {
    macos = "~/.config/nvim",
    linux = "~/.config/nvim",
    default = "~/.config/nvim",
    -- false switches the package off on that platform: apply and status pass
    -- it over there. Keys of platforms drelk does not run on are kept unused.
    windows = false,
  },
  -- Paths below files/ that are never linked: glob patterns matched against
  -- the whole path relative to files/.
  ignore = {
    "README.md",    -- notes for whoever reads the repository
    "**/.DS_Store", -- litter from macOS's Finder in any sub-directory
  },
}
