// libkest-msys-driver.so: the msys driver's side of the appliance's three private requests on
// "/dev/mtd0", for a process that is to talk to the simulated driver as it would to the real one.
// Preloaded (LD_PRELOAD) or linked into the process, it takes the requests on a descriptor of the
// simulated driver's partitions and re-issues them with the server's encodings, whose sizes are
// what they carry; every other call, and these requests on any other descriptor, pass through.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>

#include "msys_driver.h"

namespace ms = kest::msyssim;

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);

IoctlFn RealIoctl()
{
    static const IoctlFn real = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return real;
}

constexpr long kFuseMagic = 0x65735546;

// A partition of the simulated driver answers the server's identity request; nothing else is
// asked it, so another FUSE file never sees the re-encoded requests.
bool IsSimulatedPartition(int fd)
{
    struct statfs fs {};
    const int saved = errno;
    bool simulated = false;
    if (fstatfs(fd, &fs) == 0 && fs.f_type == kFuseMagic) {
        uint32_t answer[2] = {};
        simulated = RealIoctl()(fd, ms::kServerIdentify, answer) == 0 && answer[0] == ms::kIdentity;
    }
    errno = saved;
    return simulated;
}

}  // namespace

extern "C" {

// Lets a process that links the library (instead of preloading it) keep it and ask for it.
int kest_msys_driver_present() { return 1; }

int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list ap;
    va_start(ap, request);
    const uintptr_t arg = va_arg(ap, uintptr_t);
    va_end(ap);
    const IoctlFn real = RealIoctl();
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const bool ours =
        request == ms::kApplianceFormat || request == ms::kAppliancePartition || request == ms::kApplianceQuery;
    if (!ours || !IsSimulatedPartition(fd)) return real(fd, request, arg);
    // The MTD character driver admits only a short list of read-only requests on a descriptor
    // without write access, and these private ones are not on it.
    const int mode = fcntl(fd, F_GETFL);
    if (mode < 0) return -1;
    if ((mode & O_ACCMODE) == O_RDONLY) {
        errno = EPERM;
        return -1;
    }
    if (request == ms::kApplianceFormat) {
        // The unit count is the argument itself.
        uint32_t units = static_cast<uint32_t>(arg);
        return real(fd, ms::kServerFormat, &units);
    }
    return real(fd, request == ms::kAppliancePartition ? ms::kServerPartition : ms::kServerQuery,
                reinterpret_cast<void *>(arg));
}

}  // extern "C"
