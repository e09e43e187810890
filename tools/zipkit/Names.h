#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zipkit {

// The parts of an entry name that extraction may turn into a path below the
// target folder. Names are split on both '/' and '\', since either separates
// folders on Windows. Refused (false, with the reason) are names holding a
// NUL byte (whatever made them: the system would cut them there), absolute
// names, a drive letter or UNC prefix, and any ".." part, and on Windows any
// part windowsNameProblem finds; empty and "." parts are dropped.
bool safeNameParts(const std::string& name, std::vector<std::string>& parts, std::string& reason);

// Why Windows would not keep one part of a name as it is, or "" when it
// would: bytes that are not UTF-8 (Windows names are UTF-16), a colon (an alternate data stream), a trailing dot or space (dropped),
// or a device name such as CON, NUL, COM1 or LPT9, with or without an
// extension. Extraction on Windows refuses such parts.
std::string windowsNameProblem(const std::string& part);

// Whether name may be given to an entry by add --as or mv: what
// safeNameParts accepts, so extraction never refuses the entry. False with
// the reason otherwise.
bool isExtractableName(const std::string& name, std::string& reason);

// Whether an entry name stands for a folder.
bool isFolderName(const std::string& name);

// The entry name for a path given on the command line: '/' separators, no
// root, drive or leading "./". False when the path climbs with "..".
bool entryNameForPath(const std::filesystem::path& path, std::string& name);

} // namespace zipkit
