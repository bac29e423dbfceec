// URL text the platform's parser accepts.
#include <gtest/gtest.h>

#include <string_view>

#include "Platform/Foundation/URL.hpp"

using namespace platform;

TEST(URL, AcceptsUrisAndRelativeReferences) {
    for (std::string_view text :
         {"https://hub.test/Org/repo/resolve/main/a/b.json", "http://127.0.0.1:8080/x", "http://[::1]:80/x",
          "http://[2001:db8::7]/x", "http://[::ffff:192.0.2.1]/", "http://user:pw@host/x", "https://hub.test",
          "/Org/repo/resolve/main/a.json", "relative/path", "file:///tmp/x", "http://hub.test//api/x",
          "http://h/p?q=1&r=a/b#frag", "http://h/%41%2f", "http://h:/x", "mailto:a@b", "//host/path", "a:b",
          "http://h/~user/a-b_c.d!$&'()*+,;=:@",
          "https://hub.test/api/models/Org/repo/tree/main/sub%20dir?expand=false&cursor=eyJmIjoiYS5iaW4ifQ%3D%3D",
          "http://127.0.0.1:8080/api/models/Org/repo/tree/main?cursor=ab+c/d==&limit=50"}) {
        EXPECT_TRUE(isURLReference(text)) << text;
    }
}

TEST(URL, RejectsTextsOutsideTheSyntax) {
    for (std::string_view text : {"",
                                  "http://h/a b",
                                  "http://h:port/x",
                                  "http://[::1/x",
                                  "http://[1:2:3:4:5:6:7:8:9]/",
                                  "http://h/%4",
                                  "http://h/%zz",
                                  "http://h/<x>",
                                  "http://h/a\"b",
                                  "http://h/é",
                                  "1http://h/",
                                  ":x",
                                  "http://h/a\\b",
                                  "http://h/a{b}",
                                  "http://h/a|b",
                                  "http://h/a^b",
                                  "http://h/a`b",
                                  "http://h/\t",
                                  "http://a@b@c/",
                                  "http://h/#a#b",
                                  "http://[::1]x/"}) {
        EXPECT_FALSE(isURLReference(text)) << text;
    }
}
