// Reading a yes/no answer line from standard input.
#pragma once

namespace fieldkit {

// True when the line's first byte is 'y' or 'Y'; the rest of the line is consumed.
bool yesno();

}  // namespace fieldkit
