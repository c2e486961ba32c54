// Standard output and error, the one reader of standard input, and the prompts.
#include "util_console.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util_files.h"
#include "util_text.h"

namespace drelk {
namespace {

Error& firstOutputFailure() {
  // Built on first call, so it does not depend on the order in which static objects are
  // initialised.
  static Error* failure = new Error(Error::success());  // lives until exit
  return *failure;
}

}  // namespace

// ---- Output ----

Error writeOut(std::string_view text) {
  Error err = writeAll(STDOUT_FILENO, text, "stdout");
  if (!err.ok() && firstOutputFailure().ok()) firstOutputFailure() = err;
  return err;
}

Error writeErr(std::string_view text) { return writeAll(STDERR_FILENO, text, "stderr"); }

const Error& outputFailure() { return firstOutputFailure(); }

void flushLibraryOutput() { (void)std::fflush(stdout); }

// ---- Standard input ----

const Error errEndOfInput("EOF");

// Serves a line from buffer_[start_, end_) and refills only when no line feed is left there. With
// "ab\ncd" buffered, the first call returns "ab\n" and moves start_ to 3; the next takes "cd" and
// reads on.
Error Reader::readLine(std::string& line) {
  line.clear();
  for (;;) {
    const char* begin = buffer_ + start_;
    const char* newline = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    if (newline != nullptr) {
      size_t n = static_cast<size_t>(newline - begin) + 1;
      line.append(begin, n);
      start_ += n;
      return Error::success();
    }
    // Keeps the unfinished piece, so a line longer than the buffer is gathered over several
    // rounds.
    line.append(begin, end_ - start_);
    // Emptied before the read, so that after a failure or the end of input the next call does not
    // return the same bytes again.
    start_ = end_ = 0;
    TRY_ASSIGN(const size_t n, readSome(STDIN_FILENO, buffer_, kBufferSize, "/dev/stdin"));
    if (n == 0) return errEndOfInput;
    end_ = n;
  }
}

// Both prompts must share this reader, since one read may buffer the answers to later questions.
Reader& newReader() {
  static Reader* reader = new Reader();  // lives until exit, never reset
  return *reader;
}

namespace {
bool askedNothing = false;
}  // namespace

void askNothing() { askedNothing = true; }

bool mayAsk() {
  if (askedNothing) return false;
  const char* env = std::getenv("DRELK_NO_INPUT");
  // Only the exact value "1" forbids asking; "0", "true" or an empty value does not.
  return env == nullptr || std::string_view(env) != "1";
}

Result<std::string> promptWithDefault(std::string_view label, const std::string& def) {
  if (!mayAsk()) return def;
  Reader& reader = newReader();
  std::string prompt(label);
  if (!def.empty()) prompt += " [" + def + "]";
  prompt += ": ";
  TRY(writeOut(prompt));
  std::string line;
  // Whatever arrived before the end of input or a failure is the answer.
  (void)reader.readLine(line);
  std::string text = trimSpace(line);
  return text.empty() ? def : std::move(text);
}

Result<bool> promptYesNo(std::string_view message, bool def) {
  if (!mayAsk()) return def;
  Reader& reader = newReader();
  std::string prompt(message);
  prompt += def ? " [Y/n]: " : " [y/N]: ";
  TRY(writeOut(prompt));
  std::string line;
  // Unlike in promptWithDefault, a "y" cut off by the end of input is an error, not a yes.
  TRY(reader.readLine(line));
  std::string answer = trimSpace(toLower(line));
  if (answer.empty()) return def;
  return answer == "y" || answer == "yes";
}

}  // namespace drelk
