#include "flash_fuse.h"

#include "mtd_fuse.h"

namespace kest::flashsim {

namespace {

class FlashFiles : public kest::sim::MtdDriverFiles {
public:
    explicit FlashFiles(Flash &flash) : flash_(flash) {}

    void SetCaller(pid_t pid) override { flash_.SetCaller(pid); }
    uint64_t DeviceSize(int dev) override { return flash_.window(dev).size; }
    int Open(int dev, int flags) override { return flash_.Open(dev, flags); }
    ssize_t Read(int dev, uint64_t offset, uint8_t *out, size_t length) override
    {
        return flash_.Read(dev, offset, out, length);
    }
    ssize_t Write(int dev, uint64_t offset, const uint8_t *data, size_t length) override
    {
        return flash_.Write(dev, offset, data, length);
    }
    // dd opens its output with O_TRUNC: a device node ignores that, and so does the flash.
    int Truncate(int, uint64_t) override { return 0; }
    int Ioctl(int dev, unsigned int cmd, void *arg) override { return flash_.Ioctl(dev, cmd, arg); }
    bool Control(const std::string &commands, std::string *error) override { return flash_.Control(commands, error); }

private:
    Flash &flash_;
};

}  // namespace

int ServeFlash(Flash &flash, const std::string &mountpoint, int ready_fd)
{
    FlashFiles files(flash);
    kest::sim::MtdServe serve;
    serve.program = "kest-flashsim";
    serve.fsname = "kestflash";
    serve.devices = kDeviceCount;
    serve.texts = {{"windows", [&flash] { return flash.WindowsText(); }}, {"log", [&flash] { return flash.LogText(); }}};
    serve.truncate_other = 0;
    return kest::sim::ServeMtdFiles(files, serve, mountpoint, ready_fd);
}

}  // namespace kest::flashsim
