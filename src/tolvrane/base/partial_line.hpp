#pragma once

#include <cstddef>
#include <string_view>

namespace tolvrane {

// After a write of whole lines that stopped inside one (a full disk, a file
// size limit), takes the part of that line that went out back off the end of
// the file, so that the file ends with a whole line and the line can go out
// whole later, here or in the next file of a rotation. written: how much of
// the text went out. Returns where the text to write next begins: the start
// of the cut line, or `written` where the part cannot be taken back (not a
// regular file, or another writer appended after it) and the rest has to
// follow it.
size_t takeBackPartialLine(int fd, std::string_view text, size_t written);

}  // namespace tolvrane
