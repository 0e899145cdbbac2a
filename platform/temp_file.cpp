/*
 * Picks the temporary directory and creates a fresh file there. Names are tried in counter order
 * until an exclusive create succeeds. The search stops at the first error other than "already
 * exists" and reports the last name it tried.
 */
#include "platform/temp_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace vbm::platform {

std::string TempDirectory() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string result = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    // The result is never empty here; the slash lets the prefix follow directly, so "/var/tmp"
    // becomes "/var/tmp/".
    if (result.back() != '/') result += '/';
    return result;
}

TempFile CreateTempFile(const std::string& prefix) {
    const std::string dir = TempDirectory();
    std::string lastName;
    int lastError = 0;
    for (int counter = 0; counter < 100000; ++counter) {
        char digits[16];
        // Counter 7 gives "00007"; counters stay below 100000, so five digits always fit.
        std::snprintf(digits, sizeof digits, "%05d", counter);
        const std::string name = dir + prefix + digits + ".tmp";
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX | LOCK_NB);
            return TempFile{name, std::make_unique<FileStream>(AdoptHostFile(fd, name))};
        }
        lastError = errno;
        lastName = name;
        // Only a taken name moves on to the next counter; any other error ends the search at once.
        if (lastError != EEXIST) break;
    }
    // Also reached after all 100000 names were taken, with lastError then being EEXIST.
    throw FileCreateError(Format("Cannot create file \"%s\". %s", lastName, std::strerror(lastError)));
}

}  // namespace vbm::platform
