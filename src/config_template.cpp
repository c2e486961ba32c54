// The first script of a new package: its text, the target root a Lua literal, written whole.
#include <cstdio>

#include "config.h"
#include "path.h"

namespace drelk {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

void appendDecimalEscape(std::string& out, unsigned char byte) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(byte));
  out += buf;
}

void appendUtf8Escapes(std::string& out, char32_t r) {
  unsigned char bytes[4];
  size_t n = 0;
  if (r < 0x80) {
    bytes[n++] = static_cast<unsigned char>(r);
  } else if (r < 0x800) {
    bytes[n++] = static_cast<unsigned char>(0xC0 | (r >> 6));
    bytes[n++] = static_cast<unsigned char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    bytes[n++] = static_cast<unsigned char>(0xE0 | (r >> 12));
    bytes[n++] = static_cast<unsigned char>(0x80 | ((r >> 6) & 0x3F));
    bytes[n++] = static_cast<unsigned char>(0x80 | (r & 0x3F));
  } else {
    bytes[n++] = static_cast<unsigned char>(0xF0 | (r >> 18));
    bytes[n++] = static_cast<unsigned char>(0x80 | ((r >> 12) & 0x3F));
    bytes[n++] = static_cast<unsigned char>(0x80 | ((r >> 6) & 0x3F));
    bytes[n++] = static_cast<unsigned char>(0x80 | (r & 0x3F));
  }
  for (size_t i = 0; i < n; ++i) appendDecimalEscape(out, bytes[i]);
}

// The %q form of text as a Lua 5.1 string literal. Lua 5.1 knows the escapes
// \a \b \f \n \r \t \v \\ \" but reads "\x41" or "\u00a0" as plain letters,
// so those are rewritten as decimal byte escapes ("\065", "\194\160"); the
// script then reads back exactly the text that was written.
std::string luaQuote(const std::string& text) {
  const std::string quoted = quote(text);
  std::string out;
  out.reserve(quoted.size());
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\' || i + 1 >= quoted.size()) {
      out += quoted[i];
      continue;
    }
    const char kind = quoted[i + 1];
    const size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (digits == 0 || i + 2 + digits > quoted.size()) {
      out.append(quoted, i, 2);
      ++i;
      continue;
    }
    char32_t value = 0;
    for (size_t d = 0; d < digits; ++d)
      value = value * 16 + static_cast<char32_t>(hexValue(quoted[i + 2 + d]));
    if (kind == 'x') {
      appendDecimalEscape(out, static_cast<unsigned char>(value));
    } else {
      appendUtf8Escapes(out, value);
    }
    i += 1 + digits;
  }
  return out;
}

// The lines of an ignore list, each entry's globs then its comment.
std::string ignoreLines(const std::vector<IgnoreEntry>& ignores) {
  if (ignores.empty()) {
    return "\t\t-- \"**/.DS_Store\",\n\t\t-- \"**/*.tmp\",\n\t\t-- \"cache/**\",\n";
  }
  std::string text;
  for (const IgnoreEntry& entry : ignores) {
    std::string line = "\t\t";
    for (const std::string& glob : entry.globs) line += luaQuote(glob) + ", ";
    // A line break in a comment (a carriage return too, to Lua) would end
    // it and make the rest code: such a comment is written quoted.
    if (!entry.comment.empty()) line += "-- " + showPath(entry.comment);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text;
}

std::string templateText(const std::string& prettyTarget, const std::vector<IgnoreEntry>& ignores) {
  const std::string literal = luaQuote(prettyTarget);
  std::string text;
  text += "---@class DrelkConfig\n";
  text += "---@field target table<string, string|boolean>\n";
  text += "---@field ignore? string[]\n";
  text += "\n";
  text += "---@type DrelkConfig\n";
  text += "local config = {\n";
  text += "\ttarget = {\n";
  text += "\t\t" + std::string(osKey) + " = " + literal + ",\n";
  text += "\t\tdefault = " + literal + ",\n";
  text += "\t},\n";
  text += "\tignore = {\n";
  text += ignoreLines(ignores);
  text += "\t},\n";
  text += "}\n";
  text += "\n";
  text += "return config\n";
  return text;
}

// Writes text to fd, makes it durable and closes fd; failures name path.
Error writeWhole(Fd& fd, const std::string& path, std::string_view text) {
  TRY(writeAll(fd.get(), text, path));
  TRY(syncFile(fd, path));
  return fd.close(path);
}

}  // namespace

std::string scriptText(const std::string& targetRoot, const std::vector<IgnoreEntry>& ignores) {
  return templateText(compressHome(targetRoot), ignores);
}

Error writeConfig(const std::string& path, const std::string& targetRoot,
                  const std::string& shown) {
  return writeScript(path, scriptText(targetRoot, {}), shown);
}

Error writeScript(const std::string& path, const std::string& content, const std::string& shown) {
  const std::string& named = shown.empty() ? path : shown;
  // The rename below would replace whatever is at path: only a script may go.
  if (Result<struct stat> st = lstatPath(path); st.ok() && !S_ISREG(st->st_mode)) {
    return Error(named + " exists and is not a regular file");
  }
  // A script cut short would fail every later apply: it is written whole
  // under a name of its own beside path, then renamed into place.
  std::string tmp;
  Result<Fd> fd = createBeside(path, 0644, tmp);
  if (!fd.ok()) return Error::fromErrno("open", named, fd.error().errnum());
  TRY(renameIntoPlace(tmp, path, writeWhole(*fd, named, content)));
  return syncDirectory(dirName(path));
}

}  // namespace drelk
