#include "kest/external.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include "external_hw.h"

int KESTBiosOpen() { return open("/dev/kestbios", O_RDWR | O_CLOEXEC); }

namespace kest::external {

int BiosSendEvent(int fd, HW_EVENT *event) { return ioctl(fd, KEST_BIOS_HW_EVENT, event); }

int BiosSetAutoPowerOn(int fd, AUTO_POWER_ON *schedule) { return ioctl(fd, KEST_BIOS_AUTO_POWER_ON, schedule); }

}  // namespace kest::external
