// Files the broker writes (reports, dumps, the trace output, persistence files): readable and writable by the
// broker's user only, whatever the umask, and never written through a symbolic link. Knows files, not their content.
#include "util/PrivateFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/Log.h"

// No stack-trace entries here: FFDC reports open their files through this, also when the stack itself is broken.

namespace {

constexpr mode_t PERMISSION_BITS = 07777;

void PrivateFile_refuse(const char* name, const char* reason)
{
    Log_message(LOG_WARNING, -1, "File %s is not written: %s", name, reason);
}

// The checks and settings on the opened file; 0 when it may be written.
int PrivateFile_prepare(int fd, const char* name, int append)
{
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return -1;
    if (!S_ISREG(status.st_mode))
        return 0;
    if (status.st_nlink > 1) {
        PrivateFile_refuse(name, "it has more than one name (a hard link)");
        errno = EMLINK;
        return -1;
    }
    if ((status.st_mode & PERMISSION_BITS) != PRIVATE_FILE_MODE && fchmod(fd, PRIVATE_FILE_MODE) != 0) {
        int saved = errno;
        PrivateFile_refuse(name, "its mode cannot be set to 0600");
        errno = saved;
        return -1;
    }
    // Truncated only now: a file that is refused keeps its content.
    if (!append && ftruncate(fd, 0) != 0)
        return -1;
    return 0;
}

} // namespace

FILE* PrivateFile_open(const char* name, int append)
{
    // O_NONBLOCK: a pipe without a reader fails at once instead of stopping the broker's only thread.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (append ? O_APPEND : 0);
    int fd = open(name, flags, PRIVATE_FILE_MODE);
    if (fd < 0) {
        if (errno == ELOOP) {
            PrivateFile_refuse(name, "it is a symbolic link");
            errno = ELOOP;
        }
        return nullptr;
    }
    FILE* file = nullptr;
    int status_flags = 0;
    if (PrivateFile_prepare(fd, name, append) == 0 && (status_flags = fcntl(fd, F_GETFL)) >= 0 &&
        fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) == 0)
        file = fdopen(fd, append ? "ab" : "wb");
    if (file == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

int PrivateFile_restrict(const char* name)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat status {};
    int rc = (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) ? 0 : -1;
    if (rc == 0 && (status.st_mode & PERMISSION_BITS) != PRIVATE_FILE_MODE)
        rc = fchmod(fd, PRIVATE_FILE_MODE);
    close(fd);
    return rc;
}
