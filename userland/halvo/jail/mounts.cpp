/*
 * Puts one mount into a jail's root: jail_mount_apply creates a target that suits the source,
 * mounts on it and makes it read-only in a second step if asked. absolute_path is a separate check
 * that logs the path it refuses.
 */
#include "jail.h"

#include <vadudevud/ulog.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool make_dirs(const std::string &path)
{
    // Starting at 1 skips the leading slash, and running to size() includes the last part: "/a/b"
    // makes "/a", then "/a/b". Existing directories are accepted.
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/')
            continue;
        std::string p = path.substr(0, i);
        if (mkdir(p.c_str(), 0755) && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

bool absolute_path(const char *path)
{
    if (path && path[0] == '/')
        return true;
    ULOG_ERR("jail: %s is not an absolute path\n", path ? path : "(null)");
    return false;
}

bool jail_mount_apply(const std::string &root, const jail_mount &m)
{
    std::string target = root + m.target;
    ulog(LOG_DEBUG, "jail: adding mount %s %s bind(%d) ro(%d) err(%d)\n", m.source.c_str(), m.target.c_str(),
         int(m.bind), int(m.ro), int(m.required));
    struct stat st;
    // Mounts other than binds need a directory; a bind of a file needs a file, so the source
    // decides.
    bool dir = true;
    if (m.bind) {
        if (stat(m.source.c_str(), &st)) {
            if (!m.required)
                return true;
            ULOG_ERR("jail: failed to stat %s: %m\n", m.source.c_str());
            return false;
        }
        dir = S_ISDIR(st.st_mode);
    }
    size_t slash = target.rfind('/');
    bool made = make_dirs(dir ? target : target.substr(0, slash));
    if (made && !dir) {
        // Without O_TRUNC an existing file keeps its contents, and O_NOFOLLOW refuses a symlink as
        // the last part.
        int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
        made = fd >= 0;
        if (fd >= 0)
            close(fd);
    }
    if (!made) {
        ULOG_ERR("jail: failed to create mount target %s: %m\n", target.c_str());
        return false;
    }
    unsigned long flags = m.flags | (m.bind ? MS_BIND | MS_REC : 0);
    int ret = mount(m.bind ? m.source.c_str() : m.source.c_str(), target.c_str(),
                    m.bind ? nullptr : m.type.c_str(), flags, m.data.empty() ? nullptr : m.data.c_str());
    // The kernel ignores MS_RDONLY when a bind is first made, so it takes a remount. That replaces
    // the mount's flags, so m.flags is passed again.
    if (!ret && m.ro)
        ret = mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | (m.flags & ~MS_REC), nullptr);
    if (ret) {
        if (m.required) {
            ULOG_ERR("jail: failed to mount %s on %s: %m\n", m.source.c_str(), target.c_str());
            return false;
        }
        ULOG_WARN("jail: failed to mount %s on %s: %m\n", m.source.c_str(), target.c_str());
    }
    return true;
}
