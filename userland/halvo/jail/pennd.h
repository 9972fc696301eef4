// What one run of the jail launcher does: taken from the command line or
// from an OCI bundle.
#pragma once

#include "jail.h"
#include "seccomp_file.h"

#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

struct jail_hook {
    std::string path;
    std::vector<std::string> args, env;
    int timeout = 0;
};

struct jail_spec {
    std::vector<std::string> argv;
    std::vector<std::string> env; // NAME=value records
    std::string name, hostname, seccomp, capfile, user, group, extroot, overlaydir, tmpoverlaysize, bundle,
        pidfile, cwd;
    bool nnp = false, netns = false, userns = false, cgroupns = false, procfs = false, sysfs = false, log = false,
         qobi = false, ronly = false, require = false, console = false, immediately = false;
    std::vector<std::pair<std::string, bool>> files; // staged files, writable or not
    std::vector<std::string> setns;

    // Resolved before the jail is built.
    bool has_uid = false, has_gid = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    capability_sets caps;
    bool has_seccomp = false;
    seccomp_policy policy;
    bool static_program = false;

    // From a bundle.
    bool oci = false;
    std::vector<jail_mount> mounts;
    std::map<std::string, std::vector<jail_hook>> hooks;
    std::string uid_map, gid_map;
    std::vector<std::pair<std::string, std::string>> sysctl;
    std::vector<std::string> masked, readonly_paths;
    std::vector<std::pair<int, rlimit>> rlimits;
    bool has_oom = false;
    int oom_score_adj = 0;
    std::string cgroups_path;
    bool pidns = true, ipcns = true, utsns = false, mntns = true;
};

// Reads <bundle>/config.json into the jail description.
bool oci_load(const std::string &bundle, jail_spec &spec);
// Runs the hooks of one stage with the container's state on their input.
bool oci_run_hooks(const jail_spec &spec, const char *stage, const char *status, pid_t pid);
