// Adopting the home's version of a place: adopt's steps, each carried on
// from wherever a kill left it.
#pragma once

#include <string>
#include <vector>

#include "ops_note.h"
#include "util.h"

namespace drelk {

struct Place;

// The work of adopting a place that a survey calls modified or copy, with
// the free backup name for a modified one. Changes nothing.
Result<AdoptWork> planAdopt(const Place& place);
// The one note of an adopt of several places, written before anything
// changes (Note::write), so that a run killed at any point leaves either
// no note and nothing done, or all of the work noted; and the work a note
// of a killed run describes is its AdoptNote's places.
Result<Note> noteAdopt(const std::string& repo, const std::vector<AdoptWork>& works);

// Adopts the place of work, or finishes what a killed run left of it: the
// repository's version is copied to the backup name (synced and compared
// before its rename), never over anything; the place's file, its bytes and
// bits, replaces the repository file (a rename, or across file systems a
// copy synced, compared and renamed there); then the place becomes the
// link. A copy is only
// replaced by the link. Each step is skipped where it is done already, so
// that a run killed at any point is finished by this. Fails with "%s has
// changed since it was examined; refusing to adopt it" where the place or
// the repository file is no longer what was examined, written to or
// replaced (or what an earlier step left), and with "destination already
// exists: %s" where the backup name holds something else: what the steps before did stays, and nothing is lost, the
// repository's version being kept before the repository file is replaced.
Error carryOutAdopt(const AdoptWork& work, const std::string& repo);

}  // namespace drelk
