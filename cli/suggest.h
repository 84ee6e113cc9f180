// "did you mean write?": the choice nearest to a word that is none of them, as git
// suggests a command for a typo.
#pragma once

#include <string>
#include <vector>

namespace qvcli {

// Edits (insert, delete, change, swap of two neighbours) from one word to the other.
size_t edit_distance(const std::string& from, const std::string& to);

// The choice within two edits of word (one for a word of up to four letters), the
// nearest first, or one that word begins; empty when none is near enough.
std::string nearest(const std::string& word, const std::vector<std::string>& choices);

}  // namespace qvcli
