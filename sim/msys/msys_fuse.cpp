#include "msys_fuse.h"

#include <cerrno>

#include "mtd_fuse.h"

namespace kest::msyssim {

namespace {

class DriverFiles : public kest::sim::ForwardedFiles<Driver> {
public:
    using ForwardedFiles::ForwardedFiles;

    uint64_t DeviceSize(int dev) override { return model_.DataLength(dev); }
    int Truncate(int dev, uint64_t length) override { return model_.Truncate(dev, length); }
};

}  // namespace

int ServeDriver(Driver &driver, const std::string &mountpoint, int ready_fd)
{
    DriverFiles files(driver);
    kest::sim::MtdServe serve;
    serve.program = "kest-msyssim";
    serve.fsname = "kestmsys";
    serve.devices = kPartitions;
    serve.texts = {{"layout", [&driver] { return LayoutText(driver.layout()); }},
                   {"log", [&driver] { return driver.LogText(); }}};
    // The driver's table and log change only through the driver.
    serve.truncate_other = -EACCES;
    return kest::sim::ServeMtdFiles(files, serve, mountpoint, ready_fd);
}

}  // namespace kest::msyssim
