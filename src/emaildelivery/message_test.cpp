/*
 * Checks the pieces a mail is built from and then one whole mail. Encoded text is mostly judged by
 * decoding it again with the small decoders written here and comparing it with the input. The
 * Message-ID and the date differ from run to run, so they are matched by pattern. The test of the
 * whole mail leans on encodeWords and qpDecode, so when several tests fail, those of the encodings
 * are the ones to look at first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/text.h"
#include "emaildelivery/emaildelivery.h"

namespace nolt::emaildelivery {
namespace {

using ::testing::HasSubstr;

TEST(Mailbox, ParsesOneMailboxOnly) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> want;  // name, address
  };
  // The accepted texts come first, then the refused ones, whose want is nullopt. The refused ones
  // include lists, a second bracketed address, an unclosed quote or bracket, and a comment.
  const Case cases[] = {
      {"noreply@example.com", {{"", "noreply@example.com"}}},
      {"  noreply@example.com ", {{"", "noreply@example.com"}}},
      {"<noreply@example.com>", {{"", "noreply@example.com"}}},
      {"Тамрел <noreply@example.com>", {{"Тамрел", "noreply@example.com"}}},
      {"\"Support, Team\" <help@example.com>", {{"Support, Team", "help@example.com"}}},
      {"John Q. Public <john.q@example.com>", {{"John Q. Public", "john.q@example.com"}}},
      {"\"quoted local\"@example.com", {{"", "\"quoted local\"@example.com"}}},
      {"a@[127.0.0.1]", {{"", "a@[127.0.0.1]"}}},
      {"", std::nullopt},
      {"no-at-sign", std::nullopt},
      {"a@b, c@d", std::nullopt},
      {"Name <a@b> <c@d>", std::nullopt},
      {"Name a@b", std::nullopt},
      {"a..b@example.com", std::nullopt},
      {"a@example..com", std::nullopt},
      {"Name <a@example.com", std::nullopt},
      {"\"open <a@example.com>", std::nullopt},
      {"(comment) <a@example.com>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseMailbox(c.text);
    // The name and address can be read only from a parsed mailbox, so a refused text ends its
    // round here.
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->name, c.want->first) << c.text;
    EXPECT_EQ(got->address, c.want->second) << c.text;
  }
}

TEST(Mailbox, StandardForm) {
  EXPECT_EQ(formatMailbox({"", "a@example.com"}), "<a@example.com>");
  EXPECT_EQ(formatMailbox({"Support \"Desk\"", "a@example.com"}), "\"Support \\\"Desk\\\"\" <a@example.com>");
  EXPECT_EQ(formatMailbox({"Тамрел", "a@example.com"}),
            "=?UTF-8?q?=D0=A2=D0=B0=D0=BC=D1=80=D0=B5=D0=BB?= <a@example.com>");
}

// Splits encoded words back into bytes, checking each word's form and length on the way.
std::string decodeWords(const std::string& header) {
  std::string out;
  std::istringstream words(header);
  for (std::string w; words >> w;) {
    EXPECT_LE(w.size(), 75u) << w;
    EXPECT_TRUE(w.starts_with("=?UTF-8?q?") && w.ends_with("?=")) << w;
    // The frame takes 10 characters in front and 2 behind, hence the 12.
    const std::string text = w.substr(10, w.size() - 12);
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '=') {
        bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        // Together with the loop's own step this passes the three characters of an escape.
        i += 2;
      } else {
        bytes += text[i] == '_' ? ' ' : text[i];
      }
    }
    EXPECT_TRUE(base::validUTF8(bytes)) << "a word splits a character: " << w;
    // Joined without a gap, as the space between two encoded words is not part of the text.
    out += bytes;
  }
  return out;
}

TEST(EncodedWords, SplitAtCharactersWithinSeventyFive) {
  // The third subject fills a word to the limit: 40 x, a space, 6 characters for ё, 3 each for
  // '_', '=' and '?', a space and 6 y make 63, and with the frame 75. The seventh y opens the next
  // word.
  for (const std::string& subject :
       std::vector<std::string>{"Тамрел — подтверждение почты", "Тамрел — восстановление пароля",
                                std::string(40, 'x') + " ё_=? " + std::string(30, 'y'), "a"}) {
    const std::string header = encodeWords(subject);
    EXPECT_EQ(decodeWords(header), subject) << header;
    EXPECT_EQ(header.find_first_of("\r\n"), std::string::npos);
  }
  EXPECT_GT(encodeWords("Тамрел — восстановление пароля").find(' '), 0u);  // more than one word
}

std::string qpDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (text.compare(i + 1, 2, "\r\n") == 0) {
      // Skips the CRLF as well, so a soft break leaves nothing in the decoded text.
      i += 2;
    } else {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

TEST(QuotedPrintable, ShortLinesSoftBreaksAndUppercaseHex) {
  // Each part aims at one rule: a space and a tab just before a line end, a line of 200 that needs
  // two soft breaks, and 74 b followed by ж, whose first escape no longer fits and moves to the
  // next line.
  const std::string text =
      "Код: 012345 = ok \r\n" + std::string(200, 'a') + "\r\n" + std::string(74, 'b') + "ж\r\ntrailing tab\t\r\nend";
  const std::string qp = quotedPrintable(text);
  EXPECT_EQ(qpDecode(qp), text);
  std::istringstream lines(qp);
  for (std::string line; std::getline(lines, line);) {
    // getline splits at the LF and leaves the CR, which does not count towards the 76.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    EXPECT_LE(line.size(), 76u) << line;
    EXPECT_FALSE(line.ends_with(" ") || line.ends_with("\t")) << line;
  }
  EXPECT_THAT(qp, HasSubstr("=D0=9A"));  // К, in capitals
  EXPECT_THAT(qp, HasSubstr(" =3D ok=20\r\n"));
  EXPECT_THAT(qp, HasSubstr("tab=09\r\n"));
  // No escape is cut by a soft break: every "=" starts a whole escape or ends a line.
  for (std::size_t at = qp.find('='); at != std::string::npos; at = qp.find('=', at + 1)) {
    const bool soft = qp.compare(at + 1, 2, "\r\n") == 0;
    const bool escape = at + 2 < qp.size() && std::isxdigit(static_cast<unsigned char>(qp[at + 1])) &&
                        std::isxdigit(static_cast<unsigned char>(qp[at + 2]));
    EXPECT_TRUE(soft || escape) << qp.substr(at, 3);
  }
}

TEST(MailText, ResetTextOnlyForPasswordReset) {
  identity::VerificationMail mail{.email = "a@example.com", .code = "012345"};
  // "Password-Reset" is there to show that the comparison minds case: it gets the ordinary
  // confirmation text.
  for (const std::string purpose : {"registration", "profile", "password-reset", "Password-Reset"}) {
    mail.purpose = purpose;
    const MailText t = verificationText(mail);
    const bool reset = purpose == "password-reset";
    EXPECT_EQ(t.subject, reset ? "Тамрел — восстановление пароля" : "Тамрел — подтверждение почты") << purpose;
    EXPECT_TRUE(t.body.starts_with(reset ? "Код для восстановления пароля Тамрела: 012345\n\n"
                                         : "Код подтверждения Тамрела: 012345\n\n"))
        << purpose;
    EXPECT_TRUE(t.body.ends_with(".\n"));
  }
}

TEST(MailMessage, HeadersInOrderThenTheEncodedBody) {
  auto bytes = mailMessage({"Тамрел", "noreply@mail.example.com"}, "user@example.com", "Тамрел — пароль изменён",
                           passwordChangedText().body);
  ASSERT_TRUE(bytes);
  const auto split = bytes->find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  // Two of the four bytes stay with the headers, so that the last line also ends in CRLF and the
  // loop below finds it.
  const std::string head = bytes->substr(0, split + 2);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos; at = end + 2) {
    lines.push_back(head.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 9u) << head;
  EXPECT_EQ(lines[0], "From: " + encodeWords("Тамрел") + " <noreply@mail.example.com>");
  EXPECT_EQ(lines[1], "To: user@example.com");
  EXPECT_EQ(lines[2], "Subject: " + encodeWords("Тамрел — пароль изменён"));
  EXPECT_THAT(lines[3], ::testing::MatchesRegex("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                                                "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) 20[0-9][0-9] "
                                                "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] \\+0000"));
  // 16 random bytes give the 32 hex digits, and the domain is that of the from address.
  EXPECT_THAT(lines[4], ::testing::MatchesRegex("Message-ID: <[0-9a-f]{32}@mail\\.example\\.com>"));
  EXPECT_EQ(lines[5], "MIME-Version: 1.0");
  EXPECT_EQ(lines[6], "Content-Type: text/plain; charset=UTF-8");
  EXPECT_EQ(lines[7], "Content-Transfer-Encoding: quoted-printable");
  EXPECT_EQ(lines[8], "Auto-Submitted: auto-generated");

  // mailMessage turns each LF into CRLF before encoding, so the expected body has to be changed
  // the same way.
  std::string crlf;
  for (char c : passwordChangedText().body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(qpDecode(bytes->substr(split + 4)), crlf);

  // A fresh id every time.
  auto again = mailMessage({"", "x"}, "user@example.com", "s", "b\n");
  ASSERT_TRUE(again);
  // The address "x" has no '@', so it is used whole as the domain.
  EXPECT_THAT(*again, HasSubstr("@x>\r\n"));
  EXPECT_NE(again->substr(again->find("Message-ID")), bytes->substr(bytes->find("Message-ID")));
}

}  // namespace
}  // namespace nolt::emaildelivery
