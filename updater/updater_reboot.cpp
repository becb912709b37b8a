#include "updater_reboot.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/child.h"
#include "internal/files.h"
#include "internal/paths.h"
#include "kest/external.h"
#include "kest/log.h"
#include "kest/proc.h"
#include "kest/raii.h"

using updt::Exists;

namespace {

constexpr const char *kReboot = "/sbin/reboot";
constexpr const char *kHalt = "/sbin/halt";
constexpr const char *kPoweroff = "/sbin/poweroff";
constexpr const char *kEnvmondPid = "/var/run/envmond.pid";
constexpr const char *kEnvmond = "envmond";
constexpr int kEnvmondChecks = 5;

// The installer environment has no "/initrd".
bool IsInstalledSystem() { return Exists(updt::path::kInitrd); }

std::string BackupPath() { return std::string(kReboot) + ".bak"; }

// Runs a command of fixed paths through the shell. The exit code; a shell that cannot be started
// or a command ended by a signal reads as 255, never as success.
int RunCommand(const char *fmt, const char *a, const char *b)
{
    char szCmd[4096];
    const int n = b != nullptr ? snprintf(szCmd, sizeof szCmd, fmt, a, b) : snprintf(szCmd, sizeof szCmd, fmt, a);
    if (n < 0 || static_cast<size_t>(n) >= sizeof szCmd) return 255;
    return updt::ChildEnd(updt::RunShell(szCmd)).ExitStatusOr255();
}

// True when the process is the environment daemon, by its command name or its program's name.
bool IsEnvmond(int pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    char comm[32] = {};
    if (kest::UniqueFile f(fopen((proc + "/comm").c_str(), "re")); f && fgets(comm, sizeof comm, f.get())) {
        comm[strcspn(comm, "\n")] = '\0';
        if (strcmp(comm, kEnvmond) == 0) return true;
    }
    char exe[4096];
    const ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    const char *slash = strrchr(exe, '/');
    return strcmp(slash != nullptr ? slash + 1 : exe, kEnvmond) == 0;
}

// The environment daemon writes the hardware clock too: it gets five seconds to end by itself.
// The pid file may be stale and its number taken by another process since: only the daemon is
// waited for and killed, and never this process.
void StopEnvmond()
{
    const int pid = ZEMRAProcPidFileRead(kEnvmondPid);
    if (pid <= 0 || pid == getpid() || !IsEnvmond(pid)) return;
    for (int n = kEnvmondChecks; n >= 1; --n) {
        if (!ZEMRAProcAlive(pid) || !IsEnvmond(pid)) return;
        ZEMRA_LOG_ERR("Waiting for envmond terminatation --- %d", n);
        sleep(1);
    }
    // Checked again right before the signal: the daemon may have ended during the last second.
    if (!IsEnvmond(pid)) return;
    ZEMRA_LOG_ERR("Send SIGKILL to Envmond");
    kill(pid, SIGKILL);
    sleep(3);
}

// The BIOS clock request: seconds, minutes and hours in the first three bytes.
int BiosReadClock(int fd, unsigned char clock[7]) { return ioctl(fd, KEST_BIOS_GET_CLOCK, clock); }

}  // namespace

void UPDTPowerOnTimeAfter(int hour, int minute, int second, int leadMinutes, int *pHour, int *pMinute)
{
    int m = minute + leadMinutes + (second >= 30 ? 1 : 0);
    int h = hour;
    if (m > 59) {
        m -= 60;
        ++h;
    }
    if (h > 23) h -= 24;
    *pHour = h;
    *pMinute = m;
}

int UPDTSetNextPowerOn()
{
    StopEnvmond();

    int hour = 0;
    int minute = 0;
    int second = 0;
    int lead = 0;
    if (!IsInstalledSystem()) {
        // The installer environment's system clock is not to be trusted; the BIOS keeps local time.
        kest::UniqueFd bios(KESTBiosOpen());
        if (!bios) {
            ZEMRA_LOG_ERR("Failed to get device.");
            return -1;
        }
        unsigned char clock[7] = {};
        if (BiosReadClock(bios.get(), clock) != 0) {
            ZEMRA_LOG_ERR("Failed to get current time.");
            return -1;
        }
        second = clock[0];
        minute = clock[1];
        hour = clock[2];
        lead = 1;
    } else {
        const time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        second = local.tm_sec;
        minute = local.tm_min;
        hour = local.tm_hour;
        lead = 2;
    }

    AUTO_POWER_ON schedule{};
    schedule.count = 1;
    schedule.enabled = 1;
    int powerOnHour = 0;
    int powerOnMinute = 0;
    UPDTPowerOnTimeAfter(hour, minute, second, lead, &powerOnHour, &powerOnMinute);
    schedule.entries[0] = {static_cast<uint8_t>(powerOnMinute), static_cast<uint8_t>(powerOnHour), 0x7F};
    if (KESTExternalAutoPowerOnHwSet(&schedule) != 0) {
        ZEMRA_LOG_ERR("Failed to set next power-on. please do it manually.");
        return -1;
    }
    return 0;
}

// A replacement that failed half-way: the system's reboot goes back in place (over whatever part
// of the updater's copy was written), and halt and power-off, where this replacement removed them
// and nothing took their place, come back as links to it, as a restore leaves them. Without this
// the appliance could not reboot, and the saved program would pass for a finished replacement.
void UndoReplacement(const std::string &backup, bool bPoweroffRemoved, bool bHaltRemoved)
{
    if (rename(backup.c_str(), kReboot) != 0) {
        ZEMRA_LOG_ERR("failed to restore reboot binary.");
        return;
    }
    struct stat st {};
    if (bPoweroffRemoved && lstat(kPoweroff, &st) != 0) symlink(kReboot, kPoweroff);
    if (bHaltRemoved && lstat(kHalt, &st) != 0) symlink(kReboot, kHalt);
}

int UPDTReplaceReboot()
{
    const std::string backup = BackupPath();
    // A second replacement would move the updater over the saved system program.
    if (Exists(backup)) {
        ZEMRA_LOG_ERR("reboot binary is already replaced.");
        return -1;
    }
    if (rename(kReboot, backup.c_str()) != 0) {
        ZEMRA_LOG_ERR("failed to backup reboot binary.");
        return -1;
    }
    bool poweroffRemoved = false;
    bool haltRemoved = false;
    const auto fail = [&](const char *why, int rc) {
        ZEMRA_LOG_ERR("%s", why);
        UndoReplacement(backup, poweroffRemoved, haltRemoved);
        return rc;
    };
    if (IsInstalledSystem()) {
        if (unlink(kPoweroff) != 0) return fail("failed to remove original poweroff.", -1);
        poweroffRemoved = true;
        if (unlink(kHalt) != 0) return fail("failed to remove original halt.", -1);
        haltRemoved = true;
        // "-a" keeps a link a link: halt and power-off go on naming what the system's reboot named.
        int rc = RunCommand("/bin/cp -af %s.bak %s", kReboot, kPoweroff);
        if (rc != 0) return fail("failed to create new poweroff.", rc);
        rc = RunCommand("/bin/cp -af %s.bak %s", kReboot, kHalt);
        if (rc != 0) return fail("failed to create new halt.", rc);
    }
    const int rc = RunCommand("/bin/cp -af updater %s", kReboot, nullptr);
    if (rc != 0) return fail("failed to create new reboot.", rc);
    return 0;
}

int UPDTRestoreReboot()
{
    const std::string backup = BackupPath();
    if (!Exists(backup)) {
        ZEMRA_LOG_ERR("backup file does not exist.");
        return -1;
    }
    // The saved program takes the place of the replacement in one step: at no moment is there no
    // "/sbin/reboot", and a replacement that has gone missing is no reason to stay without one.
    if (rename(backup.c_str(), kReboot) != 0) {
        ZEMRA_LOG_ERR("failed to restore reboot binary.");
        return -1;
    }
    if (!IsInstalledSystem()) return 0;
    if (unlink(kPoweroff) != 0) {
        ZEMRA_LOG_ERR("failed to remove replaced poweroff.");
        return -1;
    }
    if (unlink(kHalt) != 0) {
        ZEMRA_LOG_ERR("failed to remove replaced halt.");
        return -1;
    }
    int rc = RunCommand("/bin/ln -s %s %s", kReboot, kPoweroff);
    if (rc != 0) {
        ZEMRA_LOG_ERR("failed to restore poweroff.");
        return rc;
    }
    rc = RunCommand("/bin/ln -s %s %s", kReboot, kHalt);
    if (rc != 0) {
        ZEMRA_LOG_ERR("failed to restore halt.");
        return rc;
    }
    return 0;
}

int UPDTRebootEntry(const char *szStartName)
{
    if (szStartName == nullptr) {
        ZEMRA_LOG_ERR("Invalid parameter.");
        return -1;
    }
    const char *slash = strrchr(szStartName, '/');
    const char *name = slash != nullptr ? slash + 1 : szStartName;
    if (strcmp(name, "reboot") != 0) return 1;
    if (UPDTSetNextPowerOn() != 0) return 0;
    updt::RunShell(kPoweroff);
    return 0;
}
