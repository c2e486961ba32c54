Set-PSReadLineOption -EditMode Emacs
Set-Alias -Name ll -Value Get-ChildItem
