// Pattern matching of access-list keys and account group lists.
#include "session.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct glob_case {
    const char *pattern, *text;
    bool match;
};

TEST(MirradGlob, Table)
{
    const glob_case cases[] = {
        {"*", "", true},
        {"*", "anything/at/all", true},
        {"", "", true},
        {"", "x", false},
        {"session", "session", true},
        {"session", "sessions", false},
        {"sess", "session", false},
        {"hostapd.*", "hostapd.wlan0", true},
        {"hostapd.*", "hostapd", false},
        {"network.*", "network.interface.lan", true},
        // "*" crosses "/".
        {"/etc/*", "/etc/config/network", true},
        {"/proc/sys/net/ipv?/conf/*", "/proc/sys/net/ipv6/conf/all/mtu", true},
        {"/proc/sys/net/ipv?/conf/*", "/proc/sys/net/ipv66/conf/x", false},
        {"?", "", false},
        {"??", "ab", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbYcZ", false},
        {"a*b*c", "abbbbc", true},
        {"*velmor*", "velmor-base", true},
        {"velmor-*", "velmor-app-firewall", true},
        {"velmor-*", "velmo", false},
        // Only "*" and "?" are special.
        {"[ab]", "a", false},
        {"[ab]", "[ab]", true},
        {"a\\*", "a\\xyz", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mirrad::glob_match(c.pattern, c.text), c.match)
            << "pattern \"" << c.pattern << "\" text \"" << c.text << "\"";
}

// Many stars against a long non-matching text finish quickly (no
// exponential back-tracking).
TEST(MirradGlob, ManyStarsStayLinear)
{
    std::string pattern, text(20000, 'a');
    for (int i = 0; i < 200; i++)
        pattern += "*a";
    pattern += "b";
    EXPECT_FALSE(mirrad::glob_match(pattern.c_str(), text.c_str()));
    text += "b";
    EXPECT_TRUE(mirrad::glob_match(pattern.c_str(), text.c_str()));
}

} // namespace
