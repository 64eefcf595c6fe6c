// Which kind of file system a file lies on, for the choices that differ
// from one kind to another (how a replaced file is best put in, whether
// workers pay).  Each answers one question of the kernel; nothing reports.
#pragma once

namespace fieldkit {

// The type of the file system FD lies on (a path descriptor will do), as
// <linux/magic.h> numbers them; 0 when it cannot be asked.
[[nodiscard]] long file_system_type(int fd);

}  // namespace fieldkit
