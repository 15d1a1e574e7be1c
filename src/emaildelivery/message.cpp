// The mail texts, mailbox syntax and the MIME encodings of one mail.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "base/random.h"
#include "base/text.h"
#include "emaildelivery/emaildelivery.h"
#include "identity/email.h"

namespace nolt::emaildelivery {
namespace {

// Says which characters may stand in an unquoted name. A comma, '<', '(' and '@' are not among
// them, and that is how parsePhrase comes to refuse lists, a second address and comments.
bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 in display names (RFC 6532)
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// A small cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  bool end() const { return i >= s.size(); }
  char peek() const { return s[i]; }
  void skipSpace() {
    while (!end() && isSpace(peek())) ++i;
  }
  // A quoted string, unescaped; nullopt when it is not closed.
  std::optional<std::string> quoted() {
    std::string out;
    ++i;  // the opening quote
    while (!end()) {
      char c = s[i++];
      if (c == '"') return out;
      // The character after a backslash is taken as it stands, so an escaped quote does not close
      // the string.
      if (c == '\\') {
        if (end()) return std::nullopt;
        c = s[i++];
      }
      // Checked after unescaping, so a backslash cannot carry a line break or another control
      // character into the name.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return std::nullopt;
      out += c;
    }
    return std::nullopt;
  }
};

// A display name: words (atoms, possibly with dots, or quoted strings) joined by single spaces.
std::optional<std::string> parsePhrase(std::string_view text) {
  Scanner sc{text};
  std::string name;
  sc.skipSpace();
  while (!sc.end()) {
    std::string word;
    if (sc.peek() == '"') {
      auto q = sc.quoted();
      if (!q) return std::nullopt;
      word = *q;
    } else {
      while (!sc.end() && (isAtext(static_cast<unsigned char>(sc.peek())) || sc.peek() == '.')) word += sc.s[sc.i++];
      // Nothing was consumed, so this character fits no word; going on would repeat the loop
      // forever.
      if (word.empty()) return std::nullopt;
    }
    if (!name.empty()) name += ' ';
    name += word;
    sc.skipSpace();
  }
  return name;
}

// Decides the form formatMailbox writes: true gives a quoted string, false encoded words. Tab and
// DEL count as unprintable.
bool printableASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Only the low four bits count, so callers pass c >> 4 for the first digit and plain c for the
// second: 0xD0 gives D, then 0.
char hexDigit(unsigned v) { return "0123456789ABCDEF"[v & 0xf]; }

}  // namespace

std::optional<Mailbox> parseMailbox(std::string_view text) {
  text = base::trimSpace(text);
  if (text.empty() || !base::validUTF8(text)) return std::nullopt;
  // Without a closing bracket the whole text has to be a bare address, so "Name a@b" is refused.
  if (text.back() != '>') {
    if (!identity::isAddrSpec(text)) return std::nullopt;
    return Mailbox{"", std::string(text)};
  }
  // The last '<' opens the address. In "Name <a@b> <c@d>" the first address thus falls into the
  // name part, where parsePhrase refuses it.
  auto open = text.rfind('<');
  if (open == std::string_view::npos) return std::nullopt;
  // The 2 takes off both brackets: in "Bob <a@b>" open is 4 and the size 9, which leaves the 3
  // characters a@b.
  std::string_view addr = text.substr(open + 1, text.size() - open - 2);
  if (!identity::isAddrSpec(addr)) return std::nullopt;
  auto name = parsePhrase(text.substr(0, open));
  if (!name) return std::nullopt;
  return Mailbox{*name, std::string(addr)};
}

// Writes header text as encoded words (RFC 2047) with one space between them. Decoders drop that
// space, so the spaces of the text travel inside the words as '_'. Empty text still gives one word
// with nothing in it.
std::string encodeWords(std::string_view text) {
  constexpr std::string_view kOpen = "=?UTF-8?q?", kClose = "?=";
  // 75 less the 10 and 2 characters of the frame leaves 63 for the encoded text.
  constexpr std::size_t kRoom = 75 - kOpen.size() - kClose.size();
  std::string out, word;
  auto flush = [&] {
    if (!out.empty()) out += ' ';
    out += kOpen;
    out += word;
    out += kClose;
    word.clear();
  };
  // One code point at a time, so that no encoded word splits a character.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xf0) {
      len = 4;
    } else if (lead >= 0xe0) {
      len = 3;
    } else if (lead >= 0xc0) {
      len = 2;
    }
    // Text cut off inside a character must not make the loop below read past its end.
    len = std::min(len, text.size() - i);
    std::string piece;
    for (std::size_t k = 0; k < len; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if (c == ' ') {
        piece += '_';
      } else if (std::isalnum(c) || std::string_view("!*+-/").find(static_cast<char>(c)) != std::string_view::npos) {
        piece += static_cast<char>(c);
      } else {
        // This branch also takes '_', '=' and '?', which have a meaning of their own inside an
        // encoded word.
        piece += '=';
        piece += hexDigit(c >> 4);
        piece += hexDigit(c);
      }
    }
    // A Cyrillic letter takes 6 characters and the long dash 9. For "Тамрел — восстановление
    // пароля" the first word stops at 59, after "во", since one more letter would make 65.
    if (word.size() + piece.size() > kRoom) flush();
    word += piece;
    i += len;
  }
  if (!word.empty() || out.empty()) flush();
  return out;
}

std::string formatMailbox(const Mailbox& box) {
  const std::string addr = "<" + box.address + ">";
  if (box.name.empty()) return addr;
  if (!printableASCII(box.name)) return encodeWords(box.name) + " " + addr;
  std::string quoted = "\"";
  for (char c : box.name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\" " + addr;
}

// Expects CRLF line ends and passes them through; a lone CR or LF is content and comes out as =0D
// or =0A. Finished lines gather in out and the open one in line, so the length limit starts afresh
// after each break.
std::string quotedPrintable(std::string_view text) {
  constexpr std::size_t kLine = 76;
  std::string out, line;
  auto emit = [&](std::string_view piece) {
    // A soft break ("=") must fit on the line too.
    if (line.size() + piece.size() > kLine - 1) {
      out += line;
      out += "=\r\n";
      line.clear();
    }
    line += piece;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += line;
      out += "\r\n";
      line.clear();
      ++i;
      continue;
    }
    // Blanks at the end of a line may be stripped on the way, so there a space becomes =20 and a
    // tab =09.
    const bool lineEnds = i + 1 == text.size() || (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
    const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnds);
    if (literal) {
      emit(std::string(1, static_cast<char>(c)));
    } else {
      const char hex[3] = {'=', hexDigit(c >> 4), hexDigit(c)};
      // Handed over as one piece, so a soft break cannot cut it: after 74 characters it moves to
      // the next line, as 77 is over 75.
      emit(std::string_view(hex, 3));
    }
  }
  out += line;
  return out;
}

// Only the exact, case-sensitive "password-reset" gets the recovery text; any other purpose gets
// the confirmation text. The 15 minutes are fixed wording, as no lifetime is passed in, and have
// to be kept in step by hand.
MailText verificationText(const identity::VerificationMail& mail) {
  if (mail.purpose == "password-reset") {
    return {"Тамрел — восстановление пароля",
            "Код для восстановления пароля Тамрела: " + mail.code +
                "\n\nКод действует 15 минут. Введите его только в форме восстановления Тамрела. Не сообщайте код "
                "другим людям.\nЕсли вы не запрашивали восстановление, проигнорируйте это письмо. Ваш пароль пока не "
                "изменён.\n"};
  }
  return {"Тамрел — подтверждение почты",
          "Код подтверждения Тамрела: " + mail.code +
              "\n\nКод действует 15 минут. Не сообщайте его другим людям.\nЕсли вы не запрашивали код, просто "
              "проигнорируйте это письмо.\n"};
}

MailText passwordChangedText() {
  return {"Тамрел — пароль изменён",
          "Пароль вашего аккаунта Тамрел изменён. Все прежние сеансы завершены.\n\nЕсли это были не вы, откройте "
          "приложение Тамрел и восстановите доступ через подтверждённую почту. Не сообщайте коды восстановления "
          "другим людям.\n"};
}

Result<std::string> mailMessage(const Mailbox& from, std::string_view to, std::string_view subject,
                                std::string_view body) {
  NOLT_ASSIGN_OR_RETURN(auto idBytes, base::randomBytes(16));
  // The last '@' starts the domain, since a quoted local part may contain one itself.
  const auto at = from.address.rfind('@');
  const std::string domain = at == std::string::npos ? from.address : from.address.substr(at + 1);
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);

  // quotedPrintable knows only CRLF as a line break. A bare LF would come out as =0A and the line
  // structure would be lost, so body has to arrive with plain LF line ends and gets its CRs here.
  std::string crlfBody;
  for (char c : body) {
    if (c == '\n') crlfBody += '\r';
    crlfBody += c;
  }
  std::string out;
  out += "From: " + formatMailbox(from) + "\r\n";
  out += fmt::format("To: {}\r\n", to);
  out += "Subject: " + encodeWords(subject) + "\r\n";
  // RFC 1123 with a numeric zone; fmt's %a/%b are the C locale's English names.
  out += fmt::format("Date: {:%a, %d %b %Y %H:%M:%S} +0000\r\n", utc);
  out += "Message-ID: <" + base::hexEncode(idBytes) + "@" + domain + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += "Auto-Submitted: auto-generated\r\n";
  out += "\r\n";
  out += quotedPrintable(crlfBody);
  return out;
}

}  // namespace nolt::emaildelivery
