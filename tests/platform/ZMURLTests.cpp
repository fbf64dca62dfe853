#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/ZMHTTPHeaders.hpp"
#include "platform/ZMURL.hpp"
#include "platform/ZMURLError.hpp"
#include "platform/ZMURLRequest.hpp"

namespace {

struct URLCase {
  const char* text;
  const char* host;
  std::optional<int> port;
  const char* path;
  std::optional<std::string> query;
};

TEST(ZMURL, ReadsTheComponentsOfAbsoluteURLs) {
  const URLCase cases[] = {
      {"https://collect.example.com/track/json", "collect.example.com", std::nullopt, "/track/json", std::nullopt},
      {"HTTPS://Example.COM", "Example.COM", std::nullopt, "", std::nullopt},
      {"https://127.0.0.1:8443/track/zminit", "127.0.0.1", 8443, "/track/zminit", std::nullopt},
      {"https://[::1]:443/a?b=c&d=%20", "::1", 443, "/a", "b=c&d=%20"},
      {"https://[2001:db8::7]/", "2001:db8::7", std::nullopt, "/", std::nullopt},
      {"https://host:/x", "host", std::nullopt, "/x", std::nullopt},
      {"https://user:secret@host:65535/p;q=1/%7Eme?", "host", 65535, "/p;q=1/%7Eme", ""},
      {"https://host/a#frag", "host", std::nullopt, "/a", std::nullopt},
  };
  for (const URLCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = ZMURL::URLWithString(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
  }
  EXPECT_EQ(ZMURL::URLWithString("https://host/a#frag")->fragment(), "frag");
}

TEST(ZMURL, GivesNothingForMalformedText) {
  for (const char* text : {
           "", "track/json", "/track/json", "https:", "https:/host/x", "https://", "https:///path",
           "https://exa mple.com/", "https://host/pa th", " https://host/", "https://host/\n",
           "https://host/<x>", "https://host/a|b", "https://host/%zz", "https://host/%4", "https://ho<st/",
           "https://host:99999/", "https://host:12a/", "https://host:123456/", "https://[::1/",
           "https://[not-an-address]/", "https://[::1]x/", "1https://host/", "ht tp://host/",
           "https://host/\xc3\xa9", "https://host/a?b\"c", "https://host/a#b#c", "https://@/"}) {
    EXPECT_FALSE(ZMURL::URLWithString(text).has_value()) << text;
  }
  // A NUL inside a bracketed address: the address parser must not stop reading there.
  EXPECT_FALSE(ZMURL::URLWithString(std::string("https://[::1\0evil]/", 19)).has_value());
}

TEST(ZMURLRequest, DescribesItselfForLogs) {
  auto request = ZMURLRequest::requestWithURL(*ZMURL::URLWithString("https://host/track/json"));
  EXPECT_EQ(request.HTTPMethod(), "GET");
  request.setHTTPMethod("POST");
  request.setHTTPBody(ZMBytes{'{', '}'});
  EXPECT_EQ(request.description(), "<ZMURLRequest> { URL: https://host/track/json, method: POST, body: 2 bytes }");
}

TEST(ZMURLError, TravelsAsAReadableOpaqueObject) {
  const ZMURLError error(ZMURLErrorCode::TimedOut, "no progress for 20 s");
  EXPECT_EQ(error.localizedDescription(), "The request timed out.");
  const ZMObject object = error.object();
  EXPECT_TRUE(object.isOpaque());
  EXPECT_FALSE(object.isStorable());
  EXPECT_EQ(object.description(), "ZMURLError TimedOut: The request timed out. (no progress for 20 s)");
  EXPECT_EQ(ZMURLError::fromObject(object), error);

  // Only objects made from an error give one back.
  EXPECT_FALSE(ZMURLError::fromObject(ZMObject::opaque(std::make_shared<int>(1), "other")).has_value());
  EXPECT_FALSE(ZMURLError::fromObject(ZMObject("text")).has_value());
  EXPECT_FALSE(ZMURLError::fromObject(ZMObject()).has_value());
}

TEST(ZMHTTPHeader, FieldsThatWouldReshapeARequestAreInvalid) {
  EXPECT_TRUE(ZMHTTPHeader::isToken("Content-Type"));
  EXPECT_TRUE(ZMHTTPHeader::isToken("POST"));
  for (const char* text : {"", "Bad Name", "Name:", "X\r\nEvil", "(x)"}) EXPECT_FALSE(ZMHTTPHeader::isToken(text)) << text;
  EXPECT_TRUE(ZMHTTPHeader::isValidValue("Mozilla/5.0 (X11; Linux) \"quoted\""));
  for (std::string_view value : {std::string_view("a\r\nX-Evil: 1"), std::string_view("a\n"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(ZMHTTPHeader::isValidValue(value));
  }
  const ZMHTTPHeaders headers{{"Accept", "application/json"}, {"accept", "second"}};
  EXPECT_EQ(ZMHTTPHeader::value(headers, "ACCEPT"), "application/json");
  EXPECT_FALSE(ZMHTTPHeader::value(headers, "Content-Type").has_value());
}

TEST(ZMHTTPHeader, AValueHoldsNoControlByteButTabAndAtMost8KB) {
  for (const std::string& value : {std::string("a\tb"), std::string(), std::string("caf\xC3\xA9"), std::string(8192, 'a')}) {
    EXPECT_TRUE(ZMHTTPHeader::isValidValue(value)) << value.size();
  }
  for (const std::string& value : {std::string("a\x01"), std::string("\x1F"), std::string("a\x7F"), std::string("\x0B"),
                                   std::string("\x1B[31m"), std::string(8193, 'a')}) {
    EXPECT_FALSE(ZMHTTPHeader::isValidValue(value)) << value.size() << " bytes, the first " << static_cast<int>(value[0]);
  }
}

}  // namespace
