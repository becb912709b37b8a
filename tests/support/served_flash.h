// A test fixture that serves a flash image through kest-flashsim inside this test process's own
// mount namespace, and stops the server again after each test.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_paths.h"
#include "flash_fixture.h"
#include "flash_server.h"
#include "test_support.h"

namespace kest::test {

class ServedFlashTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        ASSERT_TRUE(flashsim::EnterPrivateMountNamespace(&error)) << error;
    }

    // Serves the image built from setup, or the given image.
    void Serve(const flashsim::FlashSpec &setup, bool lock_all = false, const std::vector<uint8_t> &image = {})
    {
        ASSERT_TRUE(flashsim::WriteImage(ImagePath(), image.empty() ? flashsim::BuildImage(setup) : image));
        ServeImageFile(setup, lock_all);
    }

    // Serves the image file already at ImagePath(), laid out as setup says.
    void ServeImageFile(const flashsim::FlashSpec &setup, bool lock_all = false)
    {
        spec_ = setup;
        const std::string mountpoint = dir_ / "mnt";
        ASSERT_EQ(mkdir(mountpoint.c_str(), 0755) == 0 || errno == EEXIST, true);
        std::string error;
        ASSERT_TRUE(server_.Start(Options(setup, lock_all), &error)) << error;
    }

    flashsim::FlashServer::Options Options(const flashsim::FlashSpec &setup, bool lock_all = false) const
    {
        flashsim::FlashServer::Options options;
        options.executable = KEST_FLASHSIM_PATH;
        options.image = ImagePath();
        options.mountpoint = dir_ / "mnt";
        options.geometry = setup.geometry;
        options.lock_all = lock_all;
        return options;
    }
    std::string Dev(int n) const { return server_.Device(n); }
    std::string ImagePath() const { return dir_ / "flash.img"; }
    std::vector<uint8_t> Image() const { return flashsim::ReadImage(ImagePath()); }
    // Image offset of a byte of the device's present window.
    size_t At(int dev, uint64_t offset) const { return server_.Windows()[dev].start - spec_.geometry.base + offset; }

    TempDir dir_;
    flashsim::FlashSpec spec_;
    flashsim::FlashServer server_;  // stops before dir_ goes
};

}  // namespace kest::test
