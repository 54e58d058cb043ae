#include "SharedBlock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>

#include "Descriptor.h"

namespace {

constexpr const char* directory = "/dev/shm/";
// A lock held elsewhere is tried for again every lockPause ns, for about half a second.
constexpr long lockPause = 1000000;
constexpr int lockAttempts = 500;

}  // namespace

SharedBlock::SharedBlock(const char* name, std::size_t size) : size(size) {
    const int written = std::snprintf(path, sizeof path, "%s%s", directory, name);
    if (written > 0 && static_cast<std::size_t>(written) < sizeof path) {
        const int fd = openChecked(true);
        if (fd >= 0) {
            const Descriptor file(fd);
            void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (mapped != MAP_FAILED) {
                base = mapped;
                isShared = true;
            }
        }
    }
    if (base == nullptr) {
        void* own = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (own == MAP_FAILED)
            throw std::bad_alloc();
        base = own;
    }
}

SharedBlock::~SharedBlock() { ::munmap(base, size); }

int SharedBlock::openChecked(bool create) const {
    const int fd = ::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0)
        return -1;
    Descriptor file(fd);
    struct stat status;
    if (::fstat(fd, &status) < 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & 077) != 0)
        return -1;
    const auto length = static_cast<unsigned long long>(status.st_size);
    if (length != size) {
        // A new file is made as long as the block; one of another length
        // belongs to another layout of it.
        if (length != 0 || !create || ::ftruncate(fd, static_cast<off_t>(size)) < 0)
            return -1;
    }
    return file.release();
}

SharedBlock::Lock::Lock(const SharedBlock& block) {
    if (!block.isShared)
        return;
    fd = block.openChecked(false);
    if (fd < 0)
        return;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // Held for a few system calls at a time; a holder that does not let go
    // (a stopped process) is waited for no longer than lockAttempts pauses.
    for (int attempt = 0; attempt < lockAttempts; ++attempt) {
        if (::fcntl(fd, F_SETLK, &whole) == 0 || (errno != EAGAIN && errno != EACCES && errno != EINTR))
            return;
        const timespec pause{0, lockPause};
        ::nanosleep(&pause, nullptr);
    }
}

SharedBlock::Lock::~Lock() {
    // Closing the file lets go of the lock.
    if (fd >= 0)
        ::close(fd);
}
