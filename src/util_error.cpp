// The error value, its messages and causes, and the words of the system's error numbers.
#include "util_error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util_text.h"

namespace drelk {

std::string describeErrno(int err) {
  std::string text = std::strerror(err);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), 0, nullptr})) {}

// The new node has no number of its own; errnum() finds the cause's by walking on.
Error Error::wrap(std::string_view context, const Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.message();
  return Error(std::make_shared<const Rep>(Rep{std::move(message), 0, cause.rep_}));
}

Error Error::systemFailure(std::string_view op, const std::string& shown, int err) {
  std::string message(op);
  message += ' ';
  message += shown;
  message += ": ";
  message += describeErrno(err);
  return Error(std::make_shared<const Rep>(Rep{std::move(message), err, nullptr}));
}

Error Error::fromErrno(std::string_view op, std::string_view path, int err) {
  return systemFailure(op, showPath(path), err);
}

Error Error::fromErrno(std::string_view op, std::string_view oldPath, std::string_view newPath,
                       int err) {
  return systemFailure(op, showPath(oldPath) + ' ' + showPath(newPath), err);
}

const std::string& Error::message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

bool Error::is(const Error& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // Nodes are compared by address, so two errors with equal text stay different, and a success
    // target, being null, never matches.
    if (r == target.rep_.get()) return true;
  }
  return false;
}

int Error::errnum() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // The outermost number wins; 0 marks a node without one.
    if (r->errnum != 0) return r->errnum;
  }
  return 0;
}

void valueOfFailedResult(const Error& error) {
  // A caller that skipped ok() is a bug; a made-up value could act on the
  // user's files, so the process stops here instead.
  const std::string text =
      "drelk: internal error: value of a failed result: " + error.message() + "\n";
  // Nothing more can be done about a failure here.
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  std::abort();
}

}  // namespace drelk
