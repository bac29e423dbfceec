// URL text the platform's parser accepts.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "Platform/Foundation/URL.hpp"

using namespace platform;

// Each text is expected to pass isURLReference. The set covers absolute URIs, IPv4 and bracketed
// IPv6 hosts (including an IPv4-mapped form), userinfo, and a colon with an empty port. It also
// covers scheme-only forms such as mailto and a:b, network-path and relative references, and
// queries that hold unescaped '/', '+' and '='.
TEST(URL, AcceptsUrisAndRelativeReferences) {
    for (std::string_view text :
         {"https://hub.test/Org/repo/resolve/main/a/b.json",
          "http://127.0.0.1:8080/x",
          "http://[::1]:80/x",
          "http://[2001:db8::7]/x",
          "http://[::ffff:192.0.2.1]/",
          "http://user:pw@host/x",
          "https://hub.test",
          "/Org/repo/resolve/main/a.json",
          "relative/path",
          "file:///tmp/x",
          "http://hub.test//api/x",
          "http://h/p?q=1&r=a/b#frag",
          "http://h/%41%2f",
          "http://h:/x",
          "mailto:a@b",
          "//host/path",
          "a:b",
          "http://h/~user/a-b_c.d!$&'()*+,;=:@",
          "https://hub.test/api/models/Org/repo/tree/main/sub%20dir?expand=false&cursor=eyJmIjoiYS5iaW4ifQ%3D%3D",
          "http://127.0.0.1:8080/api/models/Org/repo/tree/main?cursor=ab+c/d==&limit=50"}) {
        // Streaming the text into the failure message names the failing entry, which the loop
        // alone would not show.
        EXPECT_TRUE(isURLReference(text)) << text;
    }
}

// Each text breaks the grammar in one way: a space, a non-digit port, an unclosed or nine-group
// IPv6 literal, or a short or non-hex percent escape. Others use a delimiter or control character
// outside every allowed set, a raw non-ASCII byte, a scheme that starts with a digit, an empty
// scheme, two '@' in the authority, a second '#', or text after ']' that is not a port. The empty
// text is rejected too.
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

TEST(URL, PathOfAUrlText) {
    struct Case {
        std::string_view url;
        std::string_view path;
    };
    for (auto [url, path] : std::initializer_list<Case>{
             {"https://hub.test/api/models/Org/repo/tree/main/sub?recursive=true",
              "/api/models/Org/repo/tree/main/sub"},
             {"http://127.0.0.1:8080/a/b#frag", "/a/b"},
             {"http://user:pw@h/x%20y?q", "/x%20y"},
             {"https://hub.test", ""},
             {"https://hub.test?q=/not/a/path", ""},
             {"https://hub.test#/not/a/path", ""},
             {"https://hub.test/", "/"},
             {"file:///tmp/x", "/tmp/x"},
             {"/Org/repo/resolve/main/a.json?download=1", "/Org/repo/resolve/main/a.json"},
             {"relative/path#x", "relative/path"},
             {"", ""},
         }) {
        EXPECT_EQ(urlPath(url), path) << url;
    }
}

TEST(URL, PercentEncodesWhatAPathDoesNotAllow) {
    // Every character a path allows stays as it is.
    std::string_view allowed = "AZaz09-._~!$&'()*+,;=:@/";
    // The unreserved and sub-delimiter characters, together with ':', '@' and '/', pass through
    // unchanged, so the slashes between segments survive encoding.
    EXPECT_EQ(percentEncodePath(allowed), allowed);

    struct Case {
        std::string_view text;
        std::string_view encoded;
    };
    // Encoding works on bytes and writes uppercase hex. "é" is two UTF-8 bytes, so it yields two
    // escapes. The NUL case is built with an explicit length of 3 because a plain literal would
    // end at the NUL. '%' itself becomes %25, so "%41" turns into "%2541".
    for (auto [text, encoded] : std::initializer_list<Case>{
             {"sub dir/a b.json", "sub%20dir/a%20b.json"},
             {"100%", "100%25"},  // the text is plain, never taken as already encoded
             {"%41", "%2541"},
             {"a?b#c", "a%3Fb%23c"},
             {"é", "%C3%A9"},
             {std::string_view("a\0b", 3), "a%00b"},
             {"\x7f\xff", "%7F%FF"},
             {"<>\"\\^`{|}[]", "%3C%3E%22%5C%5E%60%7B%7C%7D%5B%5D"},
             {"", ""},
         }) {
        EXPECT_EQ(percentEncodePath(text), encoded) << text;
        // The leading "/" makes each encoded result parse as an absolute-path reference, which
        // shows the output is always valid path text. The empty case skips this parse check.
        EXPECT_TRUE(encoded.empty() || isURLReference(std::string("/") + std::string(encoded))) << encoded;
    }
}
