// Reading and writing the files of the in-kernel file systems from host
// tests of the device model and its buses: the text of a file (or "ERR<n>"
// when opening or reading fails), a write's result, a link's target.
#pragma once

#include <kavro/err.h>
#include <kavro/fs.h>

#include <cstdint>
#include <string>

namespace sysfs_test {

inline std::string read_file(const std::string &path, size_t max = SIZE_MAX)
{
    file *f = filp_open(path.c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return "ERR" + std::to_string(PTR_ERR(f));
    std::string out;
    char buf[512];
    loff_t_k pos = 0;
    while (out.size() < max) {
        ssize_t_k n = kernel_read(f, buf, sizeof buf, &pos);
        if (n <= 0) {
            if (n < 0)
                out = "ERR" + std::to_string(n);
            break;
        }
        out.append(buf, (size_t)n);
    }
    filp_close(f, nullptr);
    return out;
}

inline long write_file(const std::string &path, const std::string &data)
{
    file *f = filp_open(path.c_str(), O_WRONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t_k pos = 0;
    ssize_t_k n = kernel_write(f, data.data(), data.size(), &pos);
    filp_close(f, nullptr);
    return n;
}

inline std::string read_link(const std::string &path)
{
    char buf[256];
    int n = do_readlinkat(AT_FDCWD, path.c_str(), buf, sizeof buf);
    return n < 0 ? "ERR" + std::to_string(n) : std::string(buf, (size_t)n);
}

} // namespace sysfs_test
