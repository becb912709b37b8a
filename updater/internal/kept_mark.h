// The mark of a directory of saved copies kept after a failed restore: they are the only good copy
// of what could not be put back, and no later run may remove or overwrite them. The mark is a file
// inside that directory, holding what the run said about it.
#pragma once
#include <string>

namespace updt {

enum class KeptMark {
    None,     // nothing at the mark's name, or no directory
    Kept,     // a mark this program could have written
    Foreign,  // something else at the mark's name: no mark
};

// What stands at the mark `szName` inside `dir`. Only a mark the run itself could have written
// counts: a regular file of the run's own user, not a link, inside a directory of that user's that
// is not a link either; anyone who can write the volume could plant any other.
KeptMark LookAtKeptMark(const std::string &dir, const char *szName);

// Writes the mark `szName` holding szWhy into the directory open at dirFd (its path `dir`, for the
// log), after the copies in it have reached the disk, and makes the mark durable. Nothing already at
// the name is followed or written into. 0, also when the mark is there already; -1 (logged).
int WriteKeptMark(int dirFd, const std::string &dir, const char *szName, const char *szWhy);

}  // namespace updt
