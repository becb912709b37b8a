#include "flash_fuse.h"

#include "mtd_fuse.h"

namespace kest::flashsim {

namespace {

class FlashFiles : public kest::sim::ForwardedFiles<Flash> {
public:
    using ForwardedFiles::ForwardedFiles;

    void SetCaller(pid_t pid) override { model_.SetCaller(pid); }
    uint64_t DeviceSize(int dev) override { return model_.window(dev).size; }
    // dd opens its output with O_TRUNC: a device node ignores that, and so does the flash.
    int Truncate(int, uint64_t) override { return 0; }
};

}  // namespace

int ServeFlash(Flash &flash, const std::string &mountpoint, int ready_fd)
{
    FlashFiles files(flash);
    kest::sim::MtdServe serve;
    serve.program = "kest-flashsim";
    serve.fsname = "kestflash";
    serve.devices = kDeviceCount;
    serve.texts = {{"windows", [&flash] { return flash.WindowsText(); }},
                   {"log", [&flash] { return flash.LogText(); }}};
    serve.truncate_other = 0;
    return kest::sim::ServeMtdFiles(files, serve, mountpoint, ready_fd);
}

}  // namespace kest::flashsim
