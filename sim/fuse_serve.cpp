#include "fuse_serve.h"

#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kest::sim {

namespace {
constexpr int kServerNice = -10;
}  // namespace

int ServeFuse(const FuseMount &mount, const fuse_operations &ops, void *private_data, const std::string &mountpoint,
              int ready_fd)
{
    const char *argv[] = {mount.program, "-o", mount.options.c_str()};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    fuse *f = fuse_new(&args, &ops, sizeof ops, private_data);
    fuse_opt_free_args(&args);
    if (f == nullptr) return 1;
    int rc = 1;
    // The files served stand for kernel code (a flash driver, a file of /tmp), which never waits
    // for a processor behind the programs that call it: on a busy machine the server goes first,
    // so that the load slows the programs and not the simulated devices. Without the privilege
    // to raise it the server keeps its priority.
    setpriority(PRIO_PROCESS, 0, kServerNice);
    if (fuse_mount(f, mountpoint.c_str()) == 0) {
        fuse_session *session = fuse_get_session(f);
        if (!mount.stop_on_signals || fuse_set_signal_handlers(session) == 0) {
            if (ready_fd >= 0) {
                const char ready = 'R';
                (void)!write(ready_fd, &ready, 1);
                close(ready_fd);
            }
            // Single-threaded: the requests are served one at a time, as the models behind the
            // files expect.
            fuse_loop(f);
            rc = 0;
            if (mount.stop_on_signals) fuse_remove_signal_handlers(session);
        }
        fuse_unmount(f);
    }
    fuse_destroy(f);
    return rc;
}

void *UncachedInit(fuse_conn_info *conn, fuse_config *cfg)
{
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    conn->max_readahead = 0;
    return fuse_get_context()->private_data;
}

bool StatRoot(const char *path, struct stat *st)
{
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") != 0) return false;
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return true;
}

}  // namespace kest::sim
