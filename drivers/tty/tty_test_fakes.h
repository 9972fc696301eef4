// The records of the host tests' stand-ins for job control and the
// system-request actions.
#pragma once

#include <string>
#include <vector>

struct fake_record {
    bool background = false;  // the caller is in a background group
    std::vector<int> signals; // to the foreground group
    std::string actions;      // system-request actions run
};
extern fake_record fake;
