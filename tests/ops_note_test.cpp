// The record of work under way: the codec, where the notes live, and which
// notes a run takes for those of killed runs.
#include <gtest/gtest.h>

#include "ops_note.h"

namespace drelk {
namespace {}  // namespace
}  // namespace drelk
