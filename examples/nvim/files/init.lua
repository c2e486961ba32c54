-- Neovim reads this file first.
require("options")
