// Access-list files of the bus daemon. Each "*.json" file of the access-list
// directory holds one object (or an array of objects) of the form
//
//   { "user": "name" | "group": "name",
//     "access": { "<object pattern>": { "methods": ["<method>" | "*", ...] } },
//     "publish": ["<object pattern>"],   // may register these objects
//     "subscribe": ["<object pattern>"], // may subscribe to these objects
//     "send": ["<event pattern>"],       // may send these events
//     "listen": ["<event pattern>"] }    // may listen to these events
//
// "user": "*" applies to every user. Patterns match exactly or, with a
// trailing "*", by prefix. Root may do everything without a list.
#include "qobid.h"

#include <json-c/json.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

namespace qobid {

// Decides which names an access pattern matches and turns the access-list directory into a flat
// vector of entries. acl_load_dir picks and checks the files and passes each one's text to
// acl_parse, which checks the JSON and has parse_entry fill one entry per object, with string_list
// reading the arrays. Errors travel upward as text: a faulty file adds one message and no entries,
// and loading goes on with the next file. The two pattern functions are used later, when a
// client's request is checked against the entries.
bool pattern_match(const std::string &pattern, const std::string &name)
{
    // Only the part before the "*" is compared, so "net.*" matches "net.lan" but not "net", which
    // is shorter than the prefix. A lone "*" compares zero characters and matches everything.
    if (!pattern.empty() && pattern.back() == '*')
        return name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == name;
}

// Tells whether a grant takes in a whole requested pattern, not just one name. Grant "net.*"
// covers "net.lan.*" and "net.lan", but not "*" or "net*", which reach further than the grant. A
// grant without a trailing "*" covers only the identical text.
bool pattern_covers(const std::string &grant, const std::string &want)
{
    if (grant.empty() || grant.back() != '*')
        return grant == want;
    std::string prefix = grant.substr(0, grant.size() - 1);
    return want.compare(0, prefix.size(), prefix) == 0;
}

namespace {

bool string_list(json_object *arr, std::vector<std::string> *out, std::string *error,
                 const char *what)
{
    // A missing list is allowed and leaves the output empty, which grants nothing. A JSON null
    // comes out of json-c as a null pointer and is treated in the same way.
    if (!arr)
        return true;
    if (!json_object_is_type(arr, json_type_array)) {
        *error = std::string("\"") + what + "\" is not an array";
        return false;
    }
    size_t n = json_object_array_length(arr);
    for (size_t i = 0; i < n; i++) {
        json_object *v = json_object_array_get_idx(arr, i);
        if (!json_object_is_type(v, json_type_string)) {
            *error = std::string("\"") + what + "\" holds a non-string";
            return false;
        }
        // The string belongs to the JSON object, so it is copied into the vector before the tree
        // is released.
        out->push_back(json_object_get_string(v));
    }
    return true;
}

// Fills one entry from one JSON object. On failure the entry may be half filled and the caller
// must discard it, as acl_parse does.
bool parse_entry(const std::string &file, json_object *o, AclEntry *e, std::string *error)
{
    if (!json_object_is_type(o, json_type_object)) {
        *error = "an entry is not an object";
        return false;
    }
    e->file = file;
    json_object *v;
    if (json_object_object_get_ex(o, "user", &v)) {
        if (!json_object_is_type(v, json_type_string)) {
            *error = "\"user\" is not a string";
            return false;
        }
        e->user = json_object_get_string(v);
    }
    if (json_object_object_get_ex(o, "group", &v)) {
        if (!json_object_is_type(v, json_type_string)) {
            *error = "\"group\" is not a string";
            return false;
        }
        e->group = json_object_get_string(v);
    }
    // An entry needs a user or a group, and empty strings count as absent. When both are given the
    // entry stands, and the daemon applies it to a client that matches either of them.
    if (e->user.empty() && e->group.empty()) {
        *error = "an entry names neither \"user\" nor \"group\"";
        return false;
    }
    if (json_object_object_get_ex(o, "access", &v)) {
        if (!json_object_is_type(v, json_type_object)) {
            *error = "\"access\" is not an object";
            return false;
        }
        json_object_object_foreach(v, pattern, spec)
        {
            std::vector<std::string> methods;
            json_object *m = nullptr;
            // An object pattern without a "methods" key is an error rather than an empty grant, so
            // a misspelt key is reported instead of quietly allowing nothing.
            if (!json_object_is_type(spec, json_type_object) ||
                !json_object_object_get_ex(spec, "methods", &m)) {
                *error = std::string("access to \"") + pattern + "\" lists no \"methods\"";
                return false;
            }
            if (!string_list(m, &methods, error, "methods"))
                return false;
            e->access[pattern] = methods;
        }
    }
    // arr is set back to null before each key. An absent key passes null on, which string_list
    // takes as an empty list.
    json_object *arr = nullptr;
    if (!string_list(json_object_object_get_ex(o, "publish", &arr) ? arr : nullptr, &e->publish,
                     error, "publish"))
        return false;
    arr = nullptr;
    if (!string_list(json_object_object_get_ex(o, "subscribe", &arr) ? arr : nullptr,
                     &e->subscribe, error, "subscribe"))
        return false;
    arr = nullptr;
    if (!string_list(json_object_object_get_ex(o, "send", &arr) ? arr : nullptr, &e->send, error,
                     "send"))
        return false;
    arr = nullptr;
    if (!string_list(json_object_object_get_ex(o, "listen", &arr) ? arr : nullptr, &e->listen,
                     error, "listen"))
        return false;
    return true;
}

} // namespace

bool acl_parse(const std::string &file, const std::string &text, std::vector<AclEntry> *out,
               std::string *error)
{
    // The tokener is used directly because it reports how far it read, which the check for
    // trailing text needs. Input that breaks off inside a value does not end in the success state
    // and is refused as well.
    json_tokener *tok = json_tokener_new();
    json_object *root = json_tokener_parse_ex(tok, text.c_str(), (int)text.size());
    bool complete = json_tokener_get_error(tok) == json_tokener_success;
    // Nothing but white space may follow the value.
    if (complete) {
        // For the text "{} x" the value ends at offset 2 and the "x" found after it makes the file
        // invalid; a final newline is accepted.
        size_t end = json_tokener_get_parse_end(tok);
        complete = text.find_first_not_of(" \t\r\n", end) == std::string::npos;
    }
    json_tokener_free(tok);
    if (!root || !complete) {
        if (root)
            json_object_put(root);
        *error = "not valid JSON";
        return false;
    }
    // Entries are gathered here and added to the output only when the whole file is good. One bad
    // entry in an array therefore discards its neighbours too, and the output is left as it was.
    std::vector<AclEntry> entries;
    bool ok = true;
    if (json_object_is_type(root, json_type_array)) {
        size_t n = json_object_array_length(root);
        for (size_t i = 0; i < n && ok; i++) {
            AclEntry e;
            ok = parse_entry(file, json_object_array_get_idx(root, i), &e, error);
            if (ok)
                entries.push_back(std::move(e));
        }
    } else {
        AclEntry e;
        ok = parse_entry(file, root, &e, error);
        if (ok)
            entries.push_back(std::move(e));
    }
    // Releases the whole tree; the entries hold their own copies of the strings.
    json_object_put(root);
    if (!ok)
        return false;
    out->insert(out->end(), entries.begin(), entries.end());
    return true;
}

std::vector<AclEntry> acl_load_dir(const std::string &dir, std::vector<std::string> *errors)
{
    std::vector<AclEntry> out;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened yields no entries and no error text, which leaves every
    // right to root alone.
    if (!d)
        return out;
    std::vector<std::string> names;
    while (dirent *de = readdir(d)) {
        std::string n = de->d_name;
        // The length test requires something before the suffix, so a file named just ".json" is
        // skipped.
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0)
            names.push_back(n);
    }
    closedir(d);
    // readdir gives names in no set order; sorting makes the order of entries and error messages
    // the same at each load.
    std::sort(names.begin(), names.end());
    for (const auto &n : names) {
        std::string path = dir + "/" + n;
        // Open first and check what was opened, so that the file cannot be
        // swapped between the check and the read.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        // With O_NOFOLLOW a symbolic link fails to open here and is skipped without a message,
        // like a file that has vanished since the directory was read.
        if (fd < 0)
            continue;
        struct stat st;
        char msg[512];
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            continue;
        }
        // Whoever can write these files can hand out rights on the bus, so both the owner and the
        // group must be root.
        if (st.st_uid != 0 || st.st_gid != 0) {
            snprintf(msg, sizeof msg, "%s has wrong owner", path.c_str());
            errors->push_back(msg);
            close(fd);
            continue;
        }
        // Write permission for group or others refuses the file; read permission is not
        // restricted.
        if (st.st_mode & (S_IWGRP | S_IWOTH)) {
            snprintf(msg, sizeof msg, "%s has wrong permissions", path.c_str());
            errors->push_back(msg);
            close(fd);
            continue;
        }
        std::string text;
        char buf[4096];
        ssize_t r;
        while ((r = read(fd, buf, sizeof buf)) > 0)
            text.append(buf, (size_t)r);
        close(fd);
        std::string error;
        // The path is stored in each entry and also prefixed to the error, so a message can be
        // traced to its file.
        if (!acl_parse(path, text, &out, &error))
            errors->push_back(path + ": " + error);
    }
    return out;
}

} // namespace qobid
