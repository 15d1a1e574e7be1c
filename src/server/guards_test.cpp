#include "server/guards.h"

#include <gtest/gtest.h>

namespace nolt::server {
namespace {

TEST(Guards, PolicyText) {
  EXPECT_EQ(contentSecurityPolicy(false),
            "default-src 'self'; script-src 'self' https://www.youtube.com https://s.ytimg.com; "
            "frame-src 'self' https://www.youtube.com https://www.youtube-nocookie.com; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' blob: data: https://static.klipy.com https://static1.klipy.com https://static2.klipy.com; "
            "media-src 'self' blob:; "
            "connect-src 'self' ws: wss: https://api.klipy.com https://static.klipy.com https://static1.klipy.com "
            "https://static2.klipy.com; object-src 'none'; frame-ancestors 'none'");
  EXPECT_TRUE(contentSecurityPolicy(true).ends_with("; frame-ancestors 'self'"));
}

TEST(Guards, AllowedOrigin) {
  const std::vector<std::string> defaults = {"nolt://nolt", "http://nolt.localhost", "nolt://nolt.localhost",
                                             "http://localhost:34115", "http://localhost:5173"};
  const std::vector<std::string> httpFormOnly = {"http://nolt.localhost"};
  const std::vector<std::string> none;
  const std::vector<std::string> appOnly = {"https://app.example"};
  struct Case {
    const char* origin;
    const char* host;
    const std::vector<std::string>* list;
    bool allowed;
  } cases[] = {
      {"", "example.org", &none, true},
      {"https://example.org", "example.org", &none, true},     // same origin
      {"http://example.org:8080", "example.org:8080", &none, true},
      {"https://example.org:8443", "example.org", &none, false},  // another port
      {"ftp://example.org", "example.org", &none, false},
      {"http://localhost:5173", "127.0.0.1:7321", &defaults, true},
      {"http://localhost:5174", "127.0.0.1:7321", &defaults, false},
      {"nolt://nolt", "127.0.0.1:7321", &httpFormOnly, true},  // the web view with its http form listed
      {"nolt://nolt", "127.0.0.1:7321", &none, false},
      {"nolt://nolt.localhost", "127.0.0.1:7321", &httpFormOnly, false},
      {"http://evil.example", "127.0.0.1:7321", &defaults, false},
      {"http://[::1", "127.0.0.1:7321", &defaults, false},  // not a URL
      {"null", "127.0.0.1:7321", &defaults, false},
      // Exactly scheme, host and an optional numeric port.
      {"http://127.0.0.1:7321evil", "127.0.0.1:7321", &none, false},
      {"http://user@127.0.0.1:7321", "127.0.0.1:7321", &none, false},
      {"http://127.0.0.1:7321@evil.example", "127.0.0.1:7321", &none, false},
      {"https://chat.example.com:443.evil.com", "chat.example.com:443", &none, false},
      {"http://127.0.0.1:7321/", "127.0.0.1:7321", &none, false},
      {"http://127.0.0.1:7321/x", "127.0.0.1:7321", &none, false},
      {"http://127.0.0.1:7321?q", "127.0.0.1:7321", &none, false},
      {"http://127.0.0.1:7321#f", "127.0.0.1:7321", &none, false},
      {"http://127.0.0.1:", "127.0.0.1:", &none, false},
      {"http://127.0.0.1:99999", "127.0.0.1:99999", &none, false},
      {"http://ex%61mple.org", "example.org", &none, false},
      {"http://localhost:5173evil", "127.0.0.1:7321", &defaults, false},
      {"http://localhost:5173/", "127.0.0.1:7321", &defaults, false},
      {"nolt://nolt/", "127.0.0.1:7321", &httpFormOnly, false},
      // Compared as parsed: case, and the scheme's default port written or not.
      {"HTTP://Example.ORG", "example.org", &none, true},
      {"https://chat.example.com", "chat.example.com:443", &none, true},
      {"https://chat.example.com:443", "chat.example.com", &none, true},
      {"http://chat.example.com", "chat.example.com:443", &none, false},
      {"http://[::1]:7321", "[::1]:7321", &none, true},
      {"http://[::1]:7321", "[::2]:7321", &none, false},
      {"http://LOCALHOST:5173", "127.0.0.1:7321", &defaults, true},
      {"http://localhost:34115", "127.0.0.1:7321", &defaults, true},
      {"https://app.example:443", "127.0.0.1:7321", &appOnly, true},
      {"https://app.example:8443", "127.0.0.1:7321", &appOnly, false},
      {"http://app.example", "127.0.0.1:7321", &appOnly, false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedOrigin(c.origin, c.host, *c.list), c.allowed) << c.origin;
}

TEST(Guards, ClientIP) {
  struct Case {
    const char* remote;
    const char* realIP;
    const char* want;
  } cases[] = {
      {"127.0.0.1:5000", "", "127.0.0.1"},
      {"127.0.0.1:5000", "203.0.113.9", "203.0.113.9"},
      {"[::1]:5000", "2001:DB8::0001", "2001:db8::1"},
      {"127.0.0.1:5000", "not-an-ip", "127.0.0.1"},
      {"198.51.100.7:5000", "203.0.113.9", "198.51.100.7"},  // only loopback peers are believed
      {"[2001:db8::5]:443", "203.0.113.9", "2001:db8::5"},
      {"198.51.100.7", "", "198.51.100.7"},
  };
  for (const auto& c : cases) EXPECT_EQ(clientIP(c.remote, c.realIP), c.want) << c.remote << " " << c.realIP;
}

TEST(Guards, FixedWindowsDoNotSlide) {
  using namespace std::chrono;
  AttemptTable t;
  base::TimePoint start{seconds(1000)};
  EXPECT_TRUE(t.allow("b:u", 3, start));
  EXPECT_TRUE(t.allow("b:u", 3, start + seconds(10)));
  EXPECT_TRUE(t.allow("b:u", 3, start + seconds(20)));
  EXPECT_FALSE(t.allow("b:u", 3, start + seconds(30)));
  EXPECT_FALSE(t.allow("b:u", 3, start + seconds(60)));  // exactly 60 s: still the same window
  EXPECT_TRUE(t.allow("b:other", 3, start + seconds(60)));
  EXPECT_TRUE(t.allow("b:u", 3, start + seconds(60) + milliseconds(1)));

  // Login counting purges every stale entry and never restarts a live window.
  EXPECT_EQ(t.countLogin("1.2.3.4", start + seconds(200)), 1);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.countLogin("1.2.3.4", start + seconds(259)), 2);
  EXPECT_EQ(t.countLogin("1.2.3.4", start + seconds(261)), 1);

  // Pruning keeps live windows, their counts intact, and drops only those that are over.
  EXPECT_TRUE(t.allow("b:x", 1, start + seconds(300)));
  EXPECT_FALSE(t.allow("b:x", 1, start + seconds(300)));
  t.prune(start + seconds(330));
  EXPECT_EQ(t.size(), 1u);  // "1.2.3.4", counted at 261 s, is gone
  EXPECT_FALSE(t.allow("b:x", 1, start + seconds(330)));
  t.prune(start + seconds(360) + milliseconds(1));
  EXPECT_EQ(t.size(), 0u);
}

}  // namespace
}  // namespace nolt::server
