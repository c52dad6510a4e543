// What the console shows of a webhook or push URL: no user-info, no path
// beyond its first segment, no query and no fragment.
#include "notify/HttpPost.h"

#include <gtest/gtest.h>

namespace {

TEST(MaskUrl, KeepsSchemeHostPortAndFirstSegmentOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://hooks.slack.com/services/T000/B000/XXXX", "https://hooks.slack.com/services/***"},
        {"https://discord.com/api/webhooks/123/tok", "https://discord.com/api/***"},
        {"https://ntfy.example.org/plant-alarms", "https://ntfy.example.org/plant-alarms"},
        {"https://ntfy.example.org/alarms/", "https://ntfy.example.org/alarms/"},
        {"https://gotify.example.org/message?token=abc", "https://gotify.example.org/message?***"},
        {"http://user:secret@127.0.0.1:8080/hook?a=1#frag", "http://***@127.0.0.1:8080/hook?***"},
        {"https://host:443#frag@x", "https://host:443#***"},
        {"https://host?token=a@b/c", "https://host?***"},
        {"ntfy.sh/topic/x", "ntfy.sh/topic/***"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(maskUrl(c.first), c.second) << c.first;
}

}  // namespace
