#include "msys_fuse.h"

#include <cerrno>

#include "mtd_fuse.h"

namespace kest::msyssim {

namespace {

class DriverFiles : public kest::sim::MtdDriverFiles {
public:
    explicit DriverFiles(Driver &driver) : driver_(driver) {}

    uint64_t DeviceSize(int dev) override { return driver_.DataLength(dev); }
    int Open(int dev, int flags) override { return driver_.Open(dev, flags); }
    ssize_t Read(int dev, uint64_t offset, uint8_t *out, size_t length) override
    {
        return driver_.Read(dev, offset, out, length);
    }
    ssize_t Write(int dev, uint64_t offset, const uint8_t *data, size_t length) override
    {
        return driver_.Write(dev, offset, data, length);
    }
    int Truncate(int dev, uint64_t length) override { return driver_.Truncate(dev, length); }
    int Ioctl(int dev, unsigned int cmd, void *arg) override { return driver_.Ioctl(dev, cmd, arg); }
    bool Control(const std::string &commands, std::string *error) override
    {
        return driver_.Control(commands, error);
    }

private:
    Driver &driver_;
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
